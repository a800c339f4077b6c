#pragma once

#include "room/loopA.hpp"
