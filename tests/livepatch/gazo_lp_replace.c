/* Enabling this copy of the patch retires all earlier live patches. */
#define GAZO_LP_REPLACE true
#include "uprobe_copy_process_patch.h"
