/* Superblock and inode patch that takes over from all earlier patches. */
#define GAZO_LP_REPLACE true
#include "superblock_patch.h"
