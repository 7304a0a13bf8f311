// The call-frame instructions of a CIE and an FDE run up to a pc, and the rules they leave applied
// to a thread state to give the caller's.
#include "crash/DwarfCfiInternal.h"

#include "crash/AsyncMemory.h"

namespace crash {

namespace {

// An offset operand times the data alignment factor.
bool scaled_offset(uint64_t operand, int64_t factor, int64_t* offset) {
    // The builtin computes the exact product and reports whether it fits int64_t, so an unsigned
    // operand and a negative factor mix correctly: 2 times -8 stores -16, not a wrapped unsigned
    // product.
    return !__builtin_mul_overflow(operand, factor, offset);
}
bool scaled_offset(int64_t operand, int64_t factor, int64_t* offset) {
    return !__builtin_mul_overflow(operand, factor, offset);
}

// The location moved by `delta` times the code alignment factor.
bool advance_location(uint64_t* location, uint64_t delta, uint64_t factor) {
    uint64_t step;
    // Both the product and the sum are checked, because a wrapped location could fall back below
    // the pc and keep the program running on the wrong row.
    return !__builtin_mul_overflow(delta, factor, &step) &&
           !__builtin_add_overflow(*location, step, location);
}

} // namespace

// ---- CFA state ----

dwarf_cfa_state::reg_rule* dwarf_cfa_state::find(uint64_t regnum) {
    // Each level's rules lie together in the pool, with the current level's at the tail. The scan
    // therefore starts at the end and stops at the first rule of another level, so rules saved by
    // push_state are never found or changed here.
    for (int i = rule_count_ - 1; i >= 0 && rules_[i].level == level_; --i)
        if (rules_[i].regnum == regnum)
            return &rules_[i];
    return nullptr;
}

const dwarf_cfa_state::reg_rule* dwarf_cfa_state::find(uint64_t regnum) const {
    return const_cast<dwarf_cfa_state*>(this)->find(regnum);
}

// Keeps at most one rule per register and level: an existing one is overwritten in place, and only
// a new register takes a pool slot. It fails only when the pool is full.
bool dwarf_cfa_state::set_register(uint64_t regnum, rvcrash_dwarf_cfa_reg_rule_t rule, int64_t value) {
    if (reg_rule* existing = find(regnum)) {
        existing->rule = rule;
        existing->value = value;
        return true;
    }
    if (rule_count_ >= kMaxRules)
        return false;
    rules_[rule_count_++] = reg_rule{regnum, rule, value, static_cast<uint8_t>(level_)};
    return true;
}

// Returns false and leaves both outputs untouched when the current level has no rule for the
// register.
bool dwarf_cfa_state::get_register_rule(uint64_t regnum, rvcrash_dwarf_cfa_reg_rule_t* rule,
                                        int64_t* value) const {
    const reg_rule* r = find(regnum);
    if (!r)
        return false;
    *rule = r->rule;
    *value = r->value;
    return true;
}

void dwarf_cfa_state::remove_register(uint64_t regnum) {
    reg_rule* r = find(regnum);
    if (!r)
        return;
    // Keep the pool packed: the current level's rules are the tail of the pool.
    *r = rules_[rule_count_ - 1];
    // The freed slot was filled with the last rule, which is of the same level because find looks
    // at no other. Order within the level is not kept, so nothing may rely on it.
    --rule_count_;
}

// The offset is stored as its bits in the signed field, and the rule type tells apply_state to
// cast it back to unsigned before adding.
void dwarf_cfa_state::set_cfa_register(uint64_t regnum, uint64_t offset) {
    cfa_[level_] =
        dwarf_cfa_rule{RVCRASH_DWARF_CFA_RULE_REGISTER, regnum, static_cast<int64_t>(offset), 0, 0};
}

void dwarf_cfa_state::set_cfa_register_signed(uint64_t regnum, int64_t offset) {
    cfa_[level_] = dwarf_cfa_rule{RVCRASH_DWARF_CFA_RULE_REGISTER_SIGNED, regnum, offset, 0, 0};
}

// The CFA's block is kept as its start and length, unlike a register's expression rule, which
// keeps only the address of the length prefix.
void dwarf_cfa_state::set_cfa_expression(uint64_t offset, uint64_t length) {
    cfa_[level_] = dwarf_cfa_rule{RVCRASH_DWARF_CFA_RULE_EXPRESSION, 0, 0, offset, length};
}

// Saves the current rules by duplicating them under the next level, so later changes touch only
// the copy. Both limits are checked before anything is written, so a failed push leaves the state
// as it was.
bool dwarf_cfa_state::push_state() {
    if (level_ + 1 >= kMaxLevels)
        return false;
    // With 5 rules in the pool and 3 at the current level, first is 2: entries 2 to 4 are copied
    // to 5 to 7 and the pool grows to 8.
    const int first = rule_count_ - rule_count();
    const int n = rule_count();
    if (rule_count_ + n > kMaxRules)
        return false;
    for (int i = 0; i < n; ++i) {
        rules_[rule_count_ + i] = rules_[first + i];
        rules_[rule_count_ + i].level = static_cast<uint8_t>(level_ + 1);
    }
    rule_count_ += n;
    // The CFA rule is remembered along with the registers, so pop_state brings back both.
    cfa_[level_ + 1] = cfa_[level_];
    ++level_;
    return true;
}

bool dwarf_cfa_state::pop_state() {
    if (level_ == 0)
        return false;
    // The count must be taken before the level drops, as rule_count matches entries against
    // level_. Dropping the tail uncovers the saved rules, and cfa_ at the lower level still holds
    // the saved CFA.
    rule_count_ -= rule_count();
    --level_;
    return true;
}

int dwarf_cfa_state::rule_count() const {
    int n = 0;
    for (int i = rule_count_ - 1; i >= 0 && rules_[i].level == level_; --i)
        ++n;
    return n;
}

// Index 0 is the first slot of the current level, not of the pool; an index outside the level
// gives null.
const dwarf_cfa_state::reg_rule* dwarf_cfa_state::rule_at(int index) const {
    const int n = rule_count();
    return index >= 0 && index < n ? &rules_[rule_count_ - n + index] : nullptr;
}

// Runs one instruction block over the current state, stopping at its end or once location passes
// pc; a pc of 0 runs it whole. For restore to yield the CIE's rules, the CIE's block must already
// have been run on this state. An error can leave the state partly changed.
int dwarf_cfa_state::eval_program(const rvcrash_async_dwarf_view* view, uint64_t pc, uint64_t location,
                                  const rvcrash_async_dwarf_cie_info* cie, const gnu_ehptr_reader* reader,
                                  uint64_t offset, uint64_t length) {
    uint64_t end;
    if (add_overflows(offset, length, &end) || !view->contains(offset, length))
        return RVCRASH_EINVAL;

    // The rules at entry, for DW_CFA_restore.
    reg_rule initial[kMaxRules];
    // The entry rules are copied out because set_register and remove_register rewrite and reorder
    // the pool while the program runs.
    const int initial_count = rule_count();
    for (int i = 0; i < initial_count; ++i)
        initial[i] = *rule_at(i);
    // Puts back the entry rule of a register, or drops its rule if it had none at entry. It can
    // fail, since a rule removed earlier needs a free pool slot again.
    auto restore = [&](uint64_t regnum) -> bool {
        for (int i = 0; i < initial_count; ++i)
            if (initial[i].regnum == regnum)
                return set_register(regnum, initial[i].rule, initial[i].value);
        remove_register(regnum);
        return true;
    };
    const uint8_t ptr_encoding = cie->has_eh_augmentation && cie->eh_augmentation.has_pointer_encoding
                                     ? cie->eh_augmentation.pointer_encoding
                                     : DW_EH_PE_absptr;
    const uint64_t caf = cie->code_alignment_factor;
    const int64_t daf = cie->data_alignment_factor;

    dwarf_cursor in{view, offset, end};
    // Reads a register number and refuses one beyond 32 bits as unsupported, so the casts of such
    // numbers to a signed value later lose nothing.
    auto reg = [&](uint64_t* v) -> int {
        const int err = in.uleb(v);
        if (err == RVCRASH_ESUCCESS && *v > 0xffffffffu)
            return RVCRASH_ENOTSUP;
        return err;
    };
    // The instructions that change only the register or only the offset need a CFA rule that has
    // both, which an expression or an undefined CFA lacks.
    auto cfa_is_register = [&]() {
        const auto type = cfa_[level_].type;
        return type == RVCRASH_DWARF_CFA_RULE_REGISTER || type == RVCRASH_DWARF_CFA_RULE_REGISTER_SIGNED;
    };

    // The test is inclusive because a row applies from its own location on. With pc 0x1004, an
    // advance from 0x1000 to 0x1004 still lets the following instructions run, while an advance to
    // 0x1008 ends the loop before they do.
    while (in.pos < end && (pc == 0 || location <= pc)) {
        uint8_t op;
        if (in.fixed(&op, 1))
            return RVCRASH_EINVAL;
        int err = RVCRASH_ESUCCESS;
        uint64_t r = 0, u = 0;
        int64_t s = 0;
        // The top two bits select three compact instructions whose first operand is the low six
        // bits; when they are zero, the whole byte is the opcode for the second switch. Here
        // continue goes on to the next instruction, skipping that switch.
        switch (op & 0xc0) {
        case 0x40: // advance_loc
            if (!advance_location(&location, op & 0x3f, caf))
                return RVCRASH_FRAME_EBADFRAME;
            continue;
        case 0x80: // offset
            if ((err = in.uleb(&u)))
                return err;
            // For example, the bytes 0x86 0x02 with a data factor of -8 record register 6 as saved
            // at CFA - 16.
            if (!scaled_offset(u, daf, &s) || !set_register(op & 0x3f, RVCRASH_DWARF_CFA_REG_RULE_OFFSET, s))
                return RVCRASH_FRAME_EBADFRAME;
            continue;
        case 0xc0: // restore
            if (!restore(op & 0x3f))
                return RVCRASH_FRAME_EBADFRAME;
            continue;
        }
        switch (op) {
        case 0x00: // nop
            break;
        case 0x01: { // set_loc
            // With a segment size the address would come with a segment selector, which the read
            // below does not take.
            if (cie->segment_size != 0)
                return RVCRASH_ENOTSUP;
            uint64_t size = 0;
            // The new location is an absolute pointer in the CIE's encoding, replacing the old one
            // instead of adding to it, and the code alignment factor does not apply.
            err = reader->read(view, in.pos, ptr_encoding, &location, &size);
            if ((err = in.advance(err, size)))
                return err == RVCRASH_ENOTFOUND ? RVCRASH_EINVAL : err;
            break;
        }
        // advance_loc1: the delta is a single byte. The next two cases differ only in reading two
        // and four bytes, for deltas that do not fit a smaller form.
        case 0x02: {
            uint8_t d;
            if ((err = in.fixed(&d, 1)))
                return err;
            if (!advance_location(&location, d, caf))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        }
        case 0x03: {
            uint16_t d;
            if ((err = in.fixed(&d, 2)))
                return err;
            if (!advance_location(&location, d, caf))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        }
        case 0x04: {
            uint32_t d;
            if ((err = in.fixed(&d, 4)))
                return err;
            if (!advance_location(&location, d, caf))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        }
        case 0x05: // offset_extended
            if ((err = reg(&r)) || (err = in.uleb(&u)))
                return err;
            if (!scaled_offset(u, daf, &s) || !set_register(r, RVCRASH_DWARF_CFA_REG_RULE_OFFSET, s))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        case 0x06: // restore_extended
            if ((err = reg(&r)))
                return err;
            if (!restore(r))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        case 0x07: // undefined
            if ((err = reg(&r)))
                return err;
            // An undefined register is held as having no rule at all, so the pool needs no slot
            // for it.
            remove_register(r);
            break;
        case 0x08: // same_value
            if ((err = reg(&r)))
                return err;
            if (!set_register(r, RVCRASH_DWARF_CFA_REG_RULE_SAME_VALUE, 0))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        case 0x09: // register
            if ((err = reg(&r)) || (err = reg(&u)))
                return err;
            // The value field holds a register number here, not an offset, so no alignment factor
            // is applied.
            if (!set_register(r, RVCRASH_DWARF_CFA_REG_RULE_REGISTER, static_cast<int64_t>(u)))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        case 0x0a: // remember_state
            // Fails when the levels run out, or when the pool cannot hold a second copy of the
            // current rules.
            if (!push_state())
                return RVCRASH_FRAME_EBADFRAME;
            break;
        case 0x0b: // restore_state
            // A restore without a matching remember is malformed input, reported as invalid.
            if (!pop_state())
                return RVCRASH_EINVAL;
            break;
        case 0x0c: // def_cfa
            if ((err = reg(&r)) || (err = in.uleb(&u)))
                return err;
            // The offset of def_cfa is not factored; only the _sf forms multiply by the data
            // alignment factor.
            set_cfa_register(r, u);
            break;
        case 0x0d: // def_cfa_register
            if ((err = reg(&r)))
                return err;
            if (!cfa_is_register())
                return RVCRASH_EINVAL;
            // Only the register changes. The rule type stays too, so an offset set by a signed
            // form is still read as signed.
            cfa_[level_].reg = r;
            break;
        case 0x0e: // def_cfa_offset
            if ((err = in.uleb(&u)))
                return err;
            if (!cfa_is_register())
                return RVCRASH_EINVAL;
            // Rebuilding the rule also turns a signed one into an unsigned one, to match the
            // unsigned operand just read.
            set_cfa_register(cfa_[level_].reg, u);
            break;
        case 0x0f: // def_cfa_expression
            if ((err = in.uleb(&u)))
                return err;
            // The second test catches a length so large that the sum wraps round and would look as
            // if it ended inside the program.
            if (in.pos + u > end || in.pos + u < in.pos)
                return RVCRASH_EINVAL;
            // An absolute address is stored, not a position in the view, because apply_state runs
            // later and looks up the view for it among its own sources. The block is skipped here,
            // not evaluated.
            set_cfa_expression(view->address + in.pos, u);
            in.pos += u;
            break;
        case 0x10:   // expression
        case 0x16: { // val_expression
            if ((err = reg(&r)))
                return err;
            // The rule keeps the block with its length in front, as the evaluation reads it.
            const uint64_t block = view->address + in.pos;
            if ((err = in.uleb(&u)))
                return err;
            if (in.pos + u > end || in.pos + u < in.pos)
                return RVCRASH_EINVAL;
            in.pos += u;
            if (!set_register(r,
                              op == 0x10 ? RVCRASH_DWARF_CFA_REG_RULE_EXPRESSION
                                         : RVCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION,
                              static_cast<int64_t>(block)))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        }
        case 0x11: // offset_extended_sf
            if ((err = reg(&r)) || (err = in.sleb(&s)))
                return err;
            if (!scaled_offset(s, daf, &s) || !set_register(r, RVCRASH_DWARF_CFA_REG_RULE_OFFSET, s))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        case 0x12: // def_cfa_sf
            if ((err = reg(&r)) || (err = in.sleb(&s)))
                return err;
            // Unlike def_cfa, this operand is factored: an operand of -2 with a data factor of -8
            // gives an offset of 16.
            if (!scaled_offset(s, daf, &s))
                return RVCRASH_FRAME_EBADFRAME;
            set_cfa_register_signed(r, s);
            break;
        case 0x13: // def_cfa_offset_sf
            if ((err = in.sleb(&s)))
                return err;
            if (!cfa_is_register())
                return RVCRASH_EINVAL;
            if (!scaled_offset(s, daf, &s))
                return RVCRASH_FRAME_EBADFRAME;
            set_cfa_register_signed(cfa_[level_].reg, s);
            break;
        case 0x14: // val_offset
            if ((err = reg(&r)) || (err = in.uleb(&u)))
                return err;
            // Same arithmetic as offset_extended, but the rule type makes CFA plus offset the
            // register's value itself instead of the address it was saved at.
            if (!scaled_offset(u, daf, &s) || !set_register(r, RVCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET, s))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        case 0x15: // val_offset_sf
            if ((err = reg(&r)) || (err = in.sleb(&s)))
                return err;
            if (!scaled_offset(s, daf, &s) || !set_register(r, RVCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET, s))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        case 0x2e: // GNU_args_size: the argument area the callee pops; nothing to unwind
            // The operand is read and dropped so that the cursor lands on the next instruction.
            if ((err = in.uleb(&u)))
                return err;
            break;
        case 0x2f: // GNU_negative_offset_extended
            if ((err = reg(&r)) || (err = in.uleb(&u)))
                return err;
            // The factored offset is negated: operand 2 with factor -8 gives -16, then 16. The
            // subtraction is checked because the lowest int64_t has no positive counterpart.
            if (!scaled_offset(u, daf, &s) || __builtin_sub_overflow(int64_t{0}, s, &s) ||
                !set_register(r, RVCRASH_DWARF_CFA_REG_RULE_OFFSET, s))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        default:
            // An unknown opcode has operands of unknown length, so it cannot be skipped and the
            // program cannot go on.
            return RVCRASH_ENOTSUP;
        }
    }
    return RVCRASH_ESUCCESS;
}

// Computes the CFA first, as most rules build on it, then each register, then the pc. Inputs are
// read from current while next is being filled, so the two must be distinct objects. On an error
// next may be partly written and must not be used.
int dwarf_cfa_state::apply_state(const rvcrash_async_dwarf_cie_info* cie,
                                 const rvcrash_async_thread_state* current, rvcrash_async_thread_state* next,
                                 const rvcrash_async_dwarf_view* sources, size_t source_count) const {
    const rvcrash_async_task_t task = rvcrash_async_task_self();
    // The view already holding an expression block, if any, so it need not be read again.
    auto source_of = [&](uint64_t address) -> const rvcrash_async_dwarf_view* {
        // Subtracting the start before comparing with the length avoids a sum that could overflow
        // near the top of the address space.
        for (size_t i = 0; i < source_count; ++i)
            if (address >= sources[i].address && address - sources[i].address < sources[i].length)
                return &sources[i];
        return nullptr;
    };
    *next = *current;
    rvcrash_async_thread_state_clear_volatile_regs(next);
    // A signal frame's caller was interrupted at its pc instead of making a call, so that pc is
    // the instruction itself, not the one after a call.
    next->pc_is_return_address = !cie->eh_augmentation.signal_frame;

    // The CFA.
    uint64_t cfa = 0;
    const dwarf_cfa_rule& rule = cfa_[level_];
    switch (rule.type) {
    case RVCRASH_DWARF_CFA_RULE_REGISTER:
    case RVCRASH_DWARF_CFA_RULE_REGISTER_SIGNED: {
        uint32_t regnum;
        if (!rvcrash_async_thread_state_map_dwarf_reg(rule.reg, &regnum))
            return RVCRASH_ENOTSUP;
        if (!rvcrash_async_thread_state_has_reg(current, regnum))
            return RVCRASH_ENOTFOUND;
        const uint64_t base = rvcrash_async_thread_state_get_reg(current, regnum);
        // An unsigned offset is kept as its bits: past 2^63 it reads negative as signed.
        if (rule.type == RVCRASH_DWARF_CFA_RULE_REGISTER
                ? add_overflows(base, static_cast<uint64_t>(rule.offset), &cfa)
                : !rvcrash_async_address_apply_offset(base, rule.offset, &cfa))
            return RVCRASH_FRAME_EBADFRAME;
        break;
    }
    case RVCRASH_DWARF_CFA_RULE_EXPRESSION: {
        const int err = rvcrash_async_dwarf_expression_eval(current, rule.expression, rule.expression_length,
                                                            nullptr, 0, &cfa, source_of(rule.expression));
        if (err != RVCRASH_ESUCCESS)
            return err;
        break;
    }
    case RVCRASH_DWARF_CFA_RULE_UNDEFINED:
    default:
        return RVCRASH_EINVAL;
    }
    // The CFA serves as the caller's stack pointer. It is set before the register rules run, so an
    // explicit rule for the stack pointer overrides it.
    rvcrash_async_thread_state_set_reg(next, RVCRASH_REG_SP, cfa);
    const uint32_t greg_size = current->greg_size;
    auto read_word = [&](uint64_t address, uint64_t* value) -> int {
        // A 32-bit thread saves 4-byte words, which are widened with zeros; reading 8 bytes would
        // take in the neighbouring slot.
        if (greg_size == 4) {
            uint32_t v;
            if (rvcrash_async_task_memcpy(task, address, 0, &v, 4) != RVCRASH_ESUCCESS)
                return RVCRASH_EINVAL;
            *value = v;
            return RVCRASH_ESUCCESS;
        }
        return rvcrash_async_task_memcpy(task, address, 0, value, 8) == RVCRASH_ESUCCESS ? RVCRASH_ESUCCESS
                                                                                         : RVCRASH_EINVAL;
    };

    bool pc_set = false;
    // The rules may run in any order, since each reads registers from current and none sees what
    // another wrote to next.
    for (int i = 0, n = rule_count(); i < n; ++i) {
        const reg_rule* r = rule_at(i);
        uint32_t regnum = 0;
        const bool mapped = rvcrash_async_thread_state_map_dwarf_reg(r->regnum, &regnum);
        const bool is_ra = r->regnum == cie->return_address_register;
        // A column with no register of ours is accepted only as the return address, whose value
        // still becomes the pc.
        if (!mapped && !is_ra)
            return RVCRASH_EINVAL;
        uint64_t value = 0;
        switch (r->rule) {
        case RVCRASH_DWARF_CFA_REG_RULE_OFFSET:
            if (!rvcrash_async_address_apply_offset(cfa, r->value, &value))
                return RVCRASH_FRAME_EBADFRAME;
            // With a CFA of 0x7000 and an offset of -16, the word at 0x6ff0 is loaded; the
            // val_offset case below would yield 0x6ff0 itself. The address is passed by value, so
            // reusing the variable for the result is fine.
            if (int err = read_word(value, &value))
                return err;
            break;
        case RVCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET:
            if (!rvcrash_async_address_apply_offset(cfa, r->value, &value))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        case RVCRASH_DWARF_CFA_REG_RULE_REGISTER: {
            uint32_t source;
            if (!rvcrash_async_thread_state_map_dwarf_reg(static_cast<uint64_t>(r->value), &source))
                return RVCRASH_EINVAL;
            if (!rvcrash_async_thread_state_has_reg(current, source))
                return RVCRASH_ENOTFOUND;
            value = rvcrash_async_thread_state_get_reg(current, source);
            break;
        }
        case RVCRASH_DWARF_CFA_REG_RULE_SAME_VALUE:
            // The value is written even though next began as a copy, because the volatile
            // registers were cleared from it.
            if (!mapped || !rvcrash_async_thread_state_has_reg(current, regnum))
                return RVCRASH_ENOTFOUND;
            value = rvcrash_async_thread_state_get_reg(current, regnum);
            break;
        case RVCRASH_DWARF_CFA_REG_RULE_EXPRESSION:
        case RVCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION: {
            // The block's ULEB128 length comes first (at most 10 bytes).
            const uint64_t block = static_cast<uint64_t>(r->value);
            const rvcrash_async_dwarf_view* source = source_of(block);
            uint8_t prefix[10] = {};
            size_t got = 0;
            // When no view holds the block, the prefix is read byte by byte up to the one without
            // the continuation bit, so nothing past it is touched. The bytes 0x85 0x01 stop the
            // loop with got at 2 and give a length of 133. A failed read ends it early, and the
            // view spans only the bytes obtained.
            while (!source && got < sizeof(prefix) &&
                   rvcrash_async_task_memcpy(task, block, static_cast<int64_t>(got), &prefix[got], 1) ==
                       RVCRASH_ESUCCESS &&
                   (prefix[got++] & 0x80))
                ;
            const rvcrash_async_dwarf_view length_view{block, prefix, got};
            uint64_t block_length, size;
            if (int err = source ? rvcrash_async_dwarf_read_uleb128(source, block - source->address,
                                                                    &block_length, &size)
                                 : rvcrash_async_dwarf_read_uleb128(&length_view, 0, &block_length, &size))
                return err;
            // The block starts after its length prefix and gets the CFA as its one input, while
            // the CFA's own expression above gets none.
            if (int err = rvcrash_async_dwarf_expression_eval(current, block + size, block_length, &cfa, 1,
                                                              &value, source))
                return err;
            // Both kinds evaluate alike, but here the result is the address where the register was
            // saved, so one more load is needed.
            if (r->rule == RVCRASH_DWARF_CFA_REG_RULE_EXPRESSION)
                if (int err = read_word(value, &value))
                    return err;
            break;
        }
        }
        if (mapped)
            rvcrash_async_thread_state_set_reg(next, regnum, value);
        if (is_ra) {
            // The return-address column is the caller's pc, whether or not it names a register.
            rvcrash_async_thread_state_set_reg(next, RVCRASH_REG_IP, value);
            pc_set = true;
        }
    }
    // With no rule for the return-address column, the address is taken as still in its register,
    // as in a leaf function that never stored its link register. It comes from current, since next
    // may have had that register cleared.
    if (!pc_set) {
        uint32_t regnum;
        if (!rvcrash_async_thread_state_map_dwarf_reg(cie->return_address_register, &regnum) ||
            !rvcrash_async_thread_state_has_reg(current, regnum))
            return RVCRASH_EINVAL;
        rvcrash_async_thread_state_set_reg(next, RVCRASH_REG_IP,
                                           rvcrash_async_thread_state_get_reg(current, regnum));
    }
    return RVCRASH_ESUCCESS;
}

} // namespace crash
