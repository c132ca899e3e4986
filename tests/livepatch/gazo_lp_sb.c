/* Superblock and inode patch that leaves earlier live patches in place. */
#define GAZO_LP_REPLACE false
#include "superblock_patch.h"
