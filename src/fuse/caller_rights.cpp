/*
 * Compares user ids first, so readOnly matters only for the owner.
 */
#include "fuse/caller_rights.h"

ControlRights ControlRightsOf(uid_t caller, uid_t owner, bool readOnly) {
    if (caller != owner) return ControlRights::None;
    return readOnly ? ControlRights::NoWrites : ControlRights::All;
}
