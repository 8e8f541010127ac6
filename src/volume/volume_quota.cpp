#include "volume/volume_quota.h"

void RefreshQuota(cCloudHandler& h, bool driveChanged) {
    if (driveChanged) h.quotaStale = true;
    switch (h.takeQuotaRead()) {
    case ListingState::Running:
        return; // its end polls again; a change meanwhile is read after it
    case ListingState::Failed:
        h.quotaStale = true;
        return;
    case ListingState::Done:
    case ListingState::None:
        break;
    }
    if (!h.quotaStale) return;
    auto wake = h.wakePoll;
    if (wake && h.beginQuotaRead([wake] { wake(); })) {
        // Changes that come while it runs make the quota stale again.
        h.quotaStale = false;
        return;
    }
    if (h.about()) h.quotaStale = false;
}
