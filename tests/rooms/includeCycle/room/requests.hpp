/*
 * Declares answer without includes, so session.cpp can call it without a header cycle.
 */
#pragma once

void answer(int id);
