/*
 * Counts up one shared number per call; the first call returns 1.
 */
#include "Wire/Arrival.h"

namespace nbd {

quint64 nextArrival()
{
    static quint64 count = 0;
    return ++count;
}

} // namespace nbd
