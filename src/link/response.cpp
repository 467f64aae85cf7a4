// PLACEHOLDER: replaced by the response work.
#include "link/response.h"
namespace qv {
int ReceiveResponse(Channel&, int16_t) { return 0; }
}
