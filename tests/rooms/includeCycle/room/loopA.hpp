#pragma once

#include "room/loopB.hpp"
