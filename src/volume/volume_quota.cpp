/*
 * Holds quotaStale set until h.about() succeeds, across as many polls as needed.
 */
#include "volume/volume_quota.h"

void RefreshQuota(cCloudHandler& h, bool driveChanged) {
    if (driveChanged) h.quotaStale = true;
    if (!h.quotaStale) return;
    if (h.about()) h.quotaStale = false;
}
