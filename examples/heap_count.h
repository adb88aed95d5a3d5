// The heap blocks a program has in use, counted by a replacement of the
// global operator new and delete: the measure of what a part of the program
// leaves behind once it is gone.
#ifndef VORLISK_EXAMPLES_HEAP_COUNT_H_
#define VORLISK_EXAMPLES_HEAP_COUNT_H_

#include <cstdint>

// Blocks allocated by the plain forms of new and not yet deleted, all
// threads together.
std::int64_t HeapBlocksInUse();

#endif  // VORLISK_EXAMPLES_HEAP_COUNT_H_
