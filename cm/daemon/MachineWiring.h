// The machine model's services and hooks, installed by the daemon object
// for its life; removing them also empties the machine index.
#pragma once

class cm;

void install_machine_wiring(cm& c);
void remove_machine_wiring();
