// The scheduler's batch path: instances of one library that offer the batch entry (vx_abi.h) and run one after
// another in the run order without feeding each other, as the voice copies of a module do, are called together.
//
// Samples and trace stay exactly those of calling the members one by one: in a block, a member with a notification
// (or asleep) runs alone, in its place, after the batch gathered before it has run; the others, each due for one
// whole-block call, are batched while their keys agree. Nothing a member's preparation does (collecting its
// notifications, filling its inputs) reads what a member before it writes, since no member feeds another.
#include <algorithm>

#include "run/scheduler_impl.h"

namespace vx::host {

namespace {

// What a node's run reads first, for fetching ahead (Ahead).
Ahead linesOf(const Scheduler::Impl::Node* node) {
    const Instance* instance = &node->bound->instance();
    const auto* bytes = reinterpret_cast<const char*>(node);
    const auto* instanceBytes = reinterpret_cast<const char*>(instance);
    // The record lies in the module's object (as the kit's does), its state next to it.
    const auto* record = reinterpret_cast<const char*>(instance->record());
    static_assert(sizeof(Scheduler::Impl::Node) <= 5 * 64, "five lines of a node");
    return Ahead{{bytes, bytes + 64, bytes + 128, bytes + 192, bytes + 256, node->bound.get(), &node->module->resets,
                  instanceBytes, instanceBytes + sizeof(Instance) - 1, record, record + 64, record + 128}};
}

} // namespace

void Scheduler::Impl::groupOrder(const std::vector<int32_t>& order, std::vector<int32_t>& entries,
                                 std::vector<BatchGroup>& groups) const {
    for (std::size_t at = 0; at < order.size();) {
        const Instance& first = nodes[order[at]]->bound->instance();
        std::size_t until = at + 1;
        if (first.batch()) {
            // Consecutive in the order, so one member can feed a later one only directly.
            auto feedsOn = [&](std::size_t candidate) {
                for (const Input& input : nodes[order[candidate]]->inputs)
                    for (const OutputRef& source : input.bound->sources)
                        if (std::find(order.begin() + static_cast<std::ptrdiff_t>(at),
                                      order.begin() + static_cast<std::ptrdiff_t>(candidate), source.module) !=
                            order.begin() + static_cast<std::ptrdiff_t>(candidate))
                            return true;
                return false;
            };
            while (until < order.size() && &nodes[order[until]]->bound->instance().library() == &first.library() &&
                   !feedsOn(until))
                ++until;
        }
        if (until - at < 2) {
            entries.push_back(order[at++]);
            continue;
        }
        BatchGroup group;
        group.batch = first.batch();
        for (; at < until; ++at) group.members.push_back(nodes[order[at]].get());
        group.records.reserve(group.members.size());
        group.batched.reserve(group.members.size());
        // Inside a group each member fetches the next one's lines.
        for (const Node* member : group.members) group.ahead.push_back(linesOf(member));
        entries.push_back(-1 - static_cast<int32_t>(groups.size()));
        groups.push_back(std::move(group));
    }
}

void Scheduler::Impl::buildPlan() {
    plan.clear();
    batchGroups.clear();
    groupOrder(patch.runOrder, plan, batchGroups);
    // A group's first member stands for the group.
    ahead.clear();
    for (int32_t entry : plan) ahead.push_back(linesOf(entry >= 0 ? nodes[entry].get() : batchGroups[-1 - entry].members.front()));
}

void Scheduler::Impl::runGroup(BatchGroup& group, int64_t begin, int64_t end) {
    const auto count = static_cast<int32_t>(end - begin);
    intptr_t key = 0;
    auto flush = [&] {
        if (group.batched.empty()) return;
        for (Node* node : group.batched) node->clock = begin;
        if (group.batched.size() == 1)
            group.batched.front()->bound->instance().process(0, count, moduleClock(begin));
        else
            group.batch->processBatch(group.records.data(), static_cast<int32_t>(group.records.size()), 0, count,
                                      moduleClock(begin));
        for (Node* node : group.batched) finishNode(*node);
        group.records.clear();
        group.batched.clear();
    };
    for (std::size_t m = 0; m < group.members.size(); ++m) {
        if (m + 1 < group.members.size()) fetchLines(group.ahead[m + 1]);
        Node* node = group.members[m];
        const bool asleep = node->bound->instance().sleeping();
        group.ahead[m].awake = !asleep; // as it will be after this block, near enough
        if ((asleep && nothingToCollect(*node, begin, end)) || !prepareNode(*node, begin, end)) continue;
        const Instance& instance = node->bound->instance();
        // A node with a controller's line moving runs alone, in the short pieces runPrepared makes.
        const intptr_t k = node->pending.empty() && !instance.sleeping() && node->controlledLines == 0 ? instance.batchKey() : 0;
        if (k == 0 || k != key) flush();
        key = k;
        if (k == 0) {
            runPrepared(*node, begin, end);
            continue;
        }
        group.records.push_back(instance.record());
        group.batched.push_back(node);
    }
    flush();
}

} // namespace vx::host
