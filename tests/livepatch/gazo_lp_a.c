/* Stacks on earlier patches; set before the include, which reads it. */
#define GAZO_LP_REPLACE false
#include "uprobe_copy_process_patch.h"
