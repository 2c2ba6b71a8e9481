#!/bin/sh
# Reads the four digits off the "AirPlay PIN" window as a person would:
# a picture of the window once it holds still, the blue-edged box of large
# digits in it, and tesseract on that box alone as one line of digits.
# Leaves them in DIR/pin.txt, waits until DIR/pin-checked exists (at most a
# minute) and prints them. Each look is noted in DIR/pin-reads.log; the last
# picture is DIR/pin.png.
#   read_screen_pin.sh DIR
# Over the whole panel, tesseract joined the box's edge to the first digit
# (8 became 6 or $8, 5 became 3) and took ones and noughts for letters, the
# same way at every look, for about one PIN in twenty: hence the box alone,
# read as digits only. Within the box the line's place still mattered (5195
# read as 59195 with the digits 5 pixels lower, a leading 5 as 9 when
# larger): hence the digits cut to their ink, with the same margin each time.
# OpenMP threads spin while they wait for each other: on a machine whose
# cores are all busy one read took minutes. One thread each reads in a second.
export OMP_THREAD_LIMIT=1 MAGICK_THREAD_LIMIT=1
dir="$1"
note() { echo "$(date +%T.%N) $*" >> "$dir/pin-reads.log"; }
last=
i=0
while [ $i -lt 240 ]; do
  i=$((i + 1))
  [ $i -gt 1 ] && sleep 0.25
  w=$(xdotool search --onlyvisible --name '^AirPlay PIN$' | head -n 1)
  if [ -z "$w" ] || ! import -window "$w" "$dir/pin.png" 2>/dev/null; then
    note "no window"
    last=
    continue
  fi
  # The same pixels as at the look before: nothing is being painted.
  now=$(identify -format '%#' "$dir/pin.png" 2>/dev/null)
  if [ -z "$now" ] || [ "$now" != "$last" ]; then
    note "window $w changing"
    last="$now"
    continue
  fi
  # The box's bounds by its blue edge; an unpainted panel has none.
  box=$(convert "$dir/pin.png" -fill black -fuzz 25% +opaque 'rgb(10,132,255)' -format '%@' info: 2>/dev/null)
  case "$box" in
    [0-9]*x[0-9]*+[0-9]*+[0-9]*) width=${box%%x*} height=${box#*x} height=${height%%+*} ;;
    *) width=0 height=0 ;;
  esac
  if [ "$width" -lt 100 ] || [ "$height" -lt 40 ]; then
    note "window $w still, no digits box ($box)"
    continue
  fi
  # The digits dark on white, whichever scheme: the box is mostly background.
  mean=$(convert "$dir/pin.png" -crop "$box" +repage -shave 4x4 -colorspace Gray -threshold 50% \
    -write "$dir/pin-digits.png" -format '%[fx:mean < 0.5]' info:)
  [ "$mean" = 1 ] && negate=-negate || negate=
  convert "$dir/pin-digits.png" $negate -trim +repage -bordercolor white -border 20 "$dir/pin-digits.png"
  pin=$(tesseract "$dir/pin-digits.png" - --psm 7 -c tessedit_char_whitelist=0123456789 2>/dev/null | tr -d ' \n')
  note "window $w still, box $box read '$pin'"
  if echo "$pin" | grep -Eq '^[0-9]{4}$'; then
    # Whole or not at all: the test reads the file as soon as it is there.
    echo "$pin" > "$dir/pin.tmp" && mv "$dir/pin.tmp" "$dir/pin.txt"
    j=0
    while [ ! -e "$dir/pin-checked" ] && [ $j -lt 600 ]; do j=$((j + 1)); sleep 0.1; done
    echo "$pin"
    exit 0
  fi
done
exit 1
