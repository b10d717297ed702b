#include "door/core/doorinfo.h"

namespace door {

DoorRecord DOORINFO;
CoreValues core;

}  // namespace door
