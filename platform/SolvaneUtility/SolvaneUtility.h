#pragma once
// Everything the utility kit offers.
#include "SolvaneUtility/KwAppEvent.h"
#include "SolvaneUtility/KwCompoundTracker.h"
#include "SolvaneUtility/KwFlurryTracker.h"
#include "SolvaneUtility/KwFunctionURLs.h"
#include "SolvaneUtility/KwGoogleTracker.h"
#include "SolvaneUtility/KwLogTracker.h"
#include "SolvaneUtility/KwUsageTracker.h"
#include "SolvaneUtility/KwVeltrinHelper.h"
#include "SolvaneUtility/KwWiremodeHelper.h"
#include "SolvaneUtility/SolvaneUtilityKeys.h"
