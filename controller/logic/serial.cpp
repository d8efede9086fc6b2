#include "controller/logic/serial.h"

void LoadSerial() {}
