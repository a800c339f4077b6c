/*
 * Passes each id unchanged to send, whose definition calls answer back.
 */
#include "room/requests.hpp"

#include "room/session.hpp"

void answer(int id) { send(id); }
