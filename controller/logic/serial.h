// Serial ports of the configuration. Stand-in until the serial layer lands.
#pragma once

// Opens the configured ports and starts their queues and tasks. Runs on the main task at start-up.
void LoadSerial();
