/*
 * Declares `refuse`, taking `Record` directly from `room/record.hpp`.
 */
#pragma once

#include "room/record.hpp"

void refuse(Record*);
