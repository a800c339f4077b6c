/*
 * Declares `show` and passes `Record` on to its includers.
 */
#pragma once

#include "room/record.hpp"

void show(Record*);
