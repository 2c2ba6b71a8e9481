// Headers nearly every test includes, compiled once per test executable.
#pragma once
#include "VelmoraPch.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
