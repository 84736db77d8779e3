/*
 * Gives the abstract provider interface its single defaulted, out-of-line destructor.
 */
#include "ISkeinHelperProvider.h"

ISkeinHelperProvider::~ISkeinHelperProvider() = default;
