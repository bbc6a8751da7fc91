// The least of the processor operations the main window uses, until their owning units provide them.
#include "engine/OstinaroProcessor.h"

#include <algorithm>

//==================================================================================================
void OstinaroProcessor::triggerDemoAnimation()
{
    demoLedHold = 8;
    ledDemoStep = 0;
    ledRefreshRequested = true;
}
