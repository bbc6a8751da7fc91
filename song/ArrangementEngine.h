#pragma once
// Placeholder until the arrangement engine lands.
class ArrangementEngine
{
public:
    bool onBarBoundary() { return false; }
    void onBeatBoundary (int, int) {}
};
