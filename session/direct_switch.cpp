#include "session/direct_switch.h"

bool DirectSwitch::startRelay() {
    if (relay) return false;
    relay = true;
    return true;
}

void DirectSwitch::trackOpened() {
    testStart = clock();
    if (relay) testing = true;
}

bool DirectSwitch::answer(bool directVideoShown) {
    if (!testing) return false;
    testing = false;
    if (directVideoShown) relay = false;
    return true;
}

DirectSwitch::Route DirectSwitch::route() {
    Route out;
    if (testing) {
        if (clock() - testStart > testLength) {
            testing = false;
            relay = false;
            out.testTimedOut = true;
        } else {
            out.track = true;
        }
    }
    if (relay)
        out.relay = true;
    else
        out.track = true;
    return out;
}
