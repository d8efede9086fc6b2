// The live-event controller: reads liveData.json from the working folder and runs until killed.
#include "controller/app/startup.h"

int main() {
  app::InitProcess();
  app::RunStartup();  // never returns
}
