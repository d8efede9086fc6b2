// Overlay WebSocket server. Stand-in until the overlay server lands.
#pragma once

// Serves overlays until the process ends; started as a task at start-up.
void WebsoketServiceLoad();
