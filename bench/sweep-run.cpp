// The program's sweep as the sweep benchmark (sweep.c) calls it from C.
#include "eventlink-internal.h"

extern "C" int trelvin_full_sweep(const char *prefix, const char *sysfs, const char *link);

extern "C" int trelvin_full_sweep(const char *prefix, const char *sysfs, const char *link) {
    SweepKnowledge knowledge;
    return SweepEventNodes(prefix, sysfs, link, -1, &knowledge);
}
