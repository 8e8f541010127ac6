/*
 * Turns the kind of a cloud failure into a DOS error by searching one table, with a column for
 * reading and one for changing.
 */
#include "volume/failure_codes.h"

#include "platform/dos_records.h"

namespace {
struct FailureCodes {
    CloudFailure failure;
    LONG reading;
    LONG changing;
};

// Rows are found by value, so their order does not matter. Only Refused differs between the
// columns: read protected against write protected.
constexpr FailureCodes kFailureCodes[] = {
    {CloudFailure::None, ERROR_DISK_NOT_VALIDATED, ERROR_DISK_NOT_VALIDATED},
    {CloudFailure::Network, ERROR_DISK_NOT_VALIDATED, ERROR_DISK_NOT_VALIDATED},
    {CloudFailure::Service, ERROR_DISK_NOT_VALIDATED, ERROR_DISK_NOT_VALIDATED},
    {CloudFailure::QuotaFull, ERROR_DISK_FULL, ERROR_DISK_FULL},
    {CloudFailure::Refused, ERROR_READ_PROTECTED, ERROR_WRITE_PROTECTED},
    {CloudFailure::NotFound, ERROR_OBJECT_NOT_FOUND, ERROR_OBJECT_NOT_FOUND},
    {CloudFailure::Interrupted, ERROR_BREAK, ERROR_BREAK},
    {CloudFailure::TooLarge, ERROR_OBJECT_TOO_LARGE, ERROR_OBJECT_TOO_LARGE},
    {CloudFailure::Changed, ERROR_OBJECT_IN_USE, ERROR_OBJECT_IN_USE},
};
} // namespace

LONG dosErrorFor(CloudFailure failure, CloudUse use) {
    for (const FailureCodes& row : kFailureCodes)
        if (row.failure == failure) return use == CloudUse::Reading ? row.reading : row.changing;
    // A kind without a row ends here and reads as a service failure.
    return ERROR_DISK_NOT_VALIDATED;
}
