/*
 * Includes nothing, so the two sources' mutual dependency stays out of the headers.
 */
#pragma once

void send(int id);
