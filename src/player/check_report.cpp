/*
 * Counts problems afresh from the fault list at each call, so no stored total can go stale.
 */
#include "player/check_report.h"

#include <algorithm>

namespace harlune {

int CheckReport::problems() const {
    return static_cast<int>(std::count_if(faults.begin(), faults.end(), [](const CheckFault& f) { return f.problem(); }));
}

// Faults that are all clipped still give true.
bool CheckReport::clean() const { return failure == Failure::none && problems() == 0; }

}  // namespace harlune
