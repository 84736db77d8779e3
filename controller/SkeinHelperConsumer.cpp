/*
 * A plain atomic store; subclasses may override it to forward further.
 */
#include "SkeinHelperConsumer.h"

void SkeinHelperConsumer::SetSkeinHelperProvider(ISkeinHelperProvider* provider) { m_provider = provider; }
