/*
 * Provides the field tables and factory registration for the change and remove request parameters,
 * and the test that decides whether a reservation matches a remove request's kind of selection
 * lists. Constructing either parameter object registers both kinds, after which the factory can
 * create them by number. The selection test reads only the reservation and the lists passed to it
 * and changes nothing.
 */
#include "zvapi/model/reservation/ReservationChangeParms.h"

#include <algorithm>
#include <mutex>

#include "zvapi/net/ContextFactory.h"

int ZvChangeReservationParms::sub_type() const { return ZV_KIND_CHRES_PARMS; }

// Kinds and flags travel as separate entries beside their values, so a value such as 0 can be told
// from an item left alone, whose kind stays -1.
const FieldTable<ZvChangeReservationParms>& ZvChangeReservationParms::fields() {
    typedef ZvChangeReservationParms P;
    static const FieldTable<ZvChangeReservationParms> t = {
        {ZV_ChresId, &P::reservation_id},
        {ZV_ChresStartKind, &P::start_kind},
        {ZV_ChresStartValue, &P::start_value},
        {ZV_ChresDurationKind, &P::duration_kind},
        {ZV_ChresDurationValue, &P::duration_value},
        {ZV_ChresNodeKind, &P::node_kind},
        {ZV_ChresNodes, &P::number_of_nodes},
        {ZV_ChresCnodes, &P::number_of_jx_cnodes},
        {ZV_ChresNodeList, &P::node_list_input},
        {ZV_ChresJobStep, &P::job_step},
        {ZV_ChresShared, &P::shared},
        {ZV_ChresRemoveOnIdle, &P::remove_on_idle},
        {ZV_ChresUserKind, &P::user_kind},
        {ZV_ChresUsers, &P::user_list},
        {ZV_ChresGroupKind, &P::group_kind},
        {ZV_ChresGroups, &P::group_list},
        {ZV_ChresGroupOwnerFlag, &P::group_owner_flag},
        {ZV_ChresGroupOwner, &P::new_group_owner},
        {ZV_ChresOwnerFlag, &P::owner_flag},
        {ZV_ChresOwner, &P::new_owner},
        {ZV_ChresBinding, &P::binding_method},
        {ZV_ChresExpiration, &P::expiration},
        {ZV_ChresSingleOccurrence, &P::single_occurrence},
        {ZV_ChresSchedule, &P::schedule},
        {ZV_ChresScheduleStart, &P::schedule_start},
    };
    return t;
}

int ZvRemoveReservationParms::sub_type() const { return ZV_KIND_RMRES_PARMS; }

const FieldTable<ZvRemoveReservationParms>& ZvRemoveReservationParms::fields() {
    typedef ZvRemoveReservationParms P;
    static const FieldTable<ZvRemoveReservationParms> t = {
        {ZV_RmresIds, &P::ids},
        {ZV_RmresUsers, &P::users},
        {ZV_RmresGroups, &P::groups},
        {ZV_RmresHosts, &P::hosts},
        {ZV_RmresBasePartitions, &P::base_partitions},
        {ZV_RmresBegin, &P::begin},
        {ZV_RmresEnd, &P::end},
    };
    return t;
}

namespace {
// Exact match only; an empty list contains nothing, which is why callers test for emptiness first.
bool listed(const std::vector<string>& list, const string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}
}  // namespace

// Names within a list are alternatives, but the lists must all agree: with users "ann" and "bob"
// and group "staff", a reservation owned by "bob" under another group is refused. The users list
// is held against the owner, not against those allowed to use the reservation.
bool selectReservation(const Reservation& r, const std::vector<string>& users, const std::vector<string>& groups,
                       const std::vector<string>& hosts, const std::vector<string>& bps) {
    if (!users.empty() && !listed(users, r.owner)) return false;
    if (!groups.empty() && !listed(groups, r.group)) return false;
    // "all" anywhere in the list skips the machine test, so even a reservation with no reserved
    // nodes passes it.
    if (!hosts.empty() && !listed(hosts, string("all"))) {
        bool any = false;
        // One shared machine is enough. With no reserved nodes the loop never runs, and a list of
        // plain host names then refuses the reservation.
        for (const string& h : r.reserved_nodes) any = any || listed(hosts, h);
        if (!any) return false;
    }
    // No reservation holds torus base partitions here: a base-partition
    // list selects none.
    if (!bps.empty()) return false;
    return true;
}

// Has its own once flag, separate from that of the reservation records, so neither registration
// implies the other.
void register_reservation_change_records() {
    static std::once_flag once;
    std::call_once(once, [] {
        ContextFactory& f = context_factory();
        f.add_context_allocator(ZV_KIND_CHRES_PARMS, []() -> Context* { return new ZvChangeReservationParms(); });
        f.add_context_allocator(ZV_KIND_RMRES_PARMS, []() -> Context* { return new ZvRemoveReservationParms(); });
    });
}
