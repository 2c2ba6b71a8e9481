#!/bin/sh
# Reads the four digits off the "AirPlay PIN" window as a person would
# (tesseract on a picture of it), leaves them in DIR/pin.txt, waits until
# DIR/pin-checked exists (at most a minute) and prints them.
#   read_screen_pin.sh DIR
# OpenMP threads spin while they wait for each other: on a machine whose
# cores are all busy one read took minutes. One thread each reads in a second.
export OMP_THREAD_LIMIT=1 MAGICK_THREAD_LIMIT=1
dir="$1"
last=
i=0
while [ $i -lt 240 ]; do
  i=$((i + 1))
  w=$(xdotool search --onlyvisible --name '^AirPlay PIN$' | head -n 1)
  if [ -n "$w" ] && import -window "$w" "$dir/pin.png" 2>/dev/null; then
    convert "$dir/pin.png" -colorspace Gray -negate -resize 200% "$dir/pin-read.png"
    pin=$(tesseract "$dir/pin-read.png" - --psm 11 2>/dev/null | tr -d ' ' | grep -E '^[0-9]{4}$' | head -n 1)
    # The same digits in two pictures in a row: not a frame caught mid-paint.
    if [ -n "$pin" ] && [ "$pin" = "$last" ]; then
      echo "$pin" > "$dir/pin.txt"
      j=0
      while [ ! -e "$dir/pin-checked" ] && [ $j -lt 600 ]; do j=$((j + 1)); sleep 0.1; done
      echo "$pin"
      exit 0
    fi
    last="$pin"
  fi
  sleep 0.25
done
exit 1
