// base/record_lists.cpp -- the client's tagged record lists.
#include "base/record_lists.h"

#include "base/util/state_reset.h"

namespace qv {

namespace {

constexpr RecordList make_list(const char (&tag)[5], int32_t record_size) {
    RecordList list{};
    list.record_size = record_size;
    list.growth = 4;
    for (int i = 0; i < 5; ++i) list.tag[i] = tag[i];
    return list;
}

constexpr RecordLists kLoadTimeLists = {
    make_list("FLCV", 152),
    make_list("FLFC", 348),
    make_list("FLRN", 100),
    make_list("FLPA", 124),
    make_list("FLEM", 289),
    make_list("FLHN", 276),
};

RecordLists g_lists = kLoadTimeLists;
QV_STATE_RESET(base, record_lists_reset, g_lists);

}  // namespace

RecordLists& record_lists() { return g_lists; }

void record_lists_reset() {
    RecordList* order[] = {&g_lists.host_names, &g_lists.local_vars, &g_lists.scan_defs,
                           &g_lists.reg_names,  &g_lists.transfers,  &g_lists.cvar_checks};
    for (RecordList* list : order) list_destroy(*list);
    g_lists = kLoadTimeLists;
}

}  // namespace qv
