#include "room/view.hpp"

#include "room/bind.hpp"
#include "room/nav.hpp"
