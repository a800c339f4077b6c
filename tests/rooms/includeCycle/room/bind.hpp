/*
 * Declares `bindTo`, getting `Record` indirectly through `room/view.hpp`.
 */
#pragma once

#include "room/view.hpp"

void bindTo(Record*);
