// The shared names of names.hpp.
#include "names.hpp"

namespace tb::id {

#define TB_DEFINE_FIELD(n, first) const Text n{#n};
TB_FIELDS(TB_DEFINE_FIELD)
#undef TB_DEFINE_FIELD

#define TB_DEFINE(n) const Text n{#n};
TB_SHARED(TB_DEFINE)
#undef TB_DEFINE

const Text dunder_name{"__name__"};

}  // namespace tb::id

namespace tb::op {

#define TB_DEFINE_OP(n) const Op n{#n};
TB_CLASS(TB_DEFINE_OP)
#undef TB_DEFINE_OP

}  // namespace tb::op
