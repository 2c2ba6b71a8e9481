#include "support/StandInFrames.h"

#include "moc_StandInFrames.cpp"
