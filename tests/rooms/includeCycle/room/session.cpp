/*
 * Closes the call cycle with answer, raising the id: send(1) calls answer(2).
 */
#include "room/session.hpp"

#include "room/requests.hpp"
#include "room/record.hpp"

void send(int id) { answer(id + 1); }
