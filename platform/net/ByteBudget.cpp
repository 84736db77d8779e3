/*
 * Adds each written chunk to a running total checked against the limit; only Restart lowers it
 * again.
 */
#include "ByteBudget.h"

namespace net {

bool ByteBudget::Spend(size_t bytes) {
    m_spent += static_cast<int64_t>(bytes);
    return m_spent <= m_limit;
}

}  // namespace net
