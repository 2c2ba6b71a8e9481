#include "support/StandInFrames.h"
