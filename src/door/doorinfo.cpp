#include "door/doorinfo.h"

namespace door {

DoorRecord DOORINFO;
CoreValues core;

}  // namespace door
