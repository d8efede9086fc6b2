#include "controller/logic/WebSoketService.h"

void WebsoketServiceLoad() {}
