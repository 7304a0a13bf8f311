// The DWARF expression evaluator: a bounded stack machine over the thread state and the task's
// memory, for CFA and register rules given as expressions.
#include "crash/DwarfCfiInternal.h"

#include "crash/AsyncMemory.h"

namespace crash {

// ---- Expressions ----

int rvcrash_async_dwarf_expression_eval(const rvcrash_async_thread_state* state, uint64_t address,
                                        uint64_t length, const uint64_t* initial, size_t initial_count,
                                        uint64_t* result, const rvcrash_async_dwarf_view* source) {
    // Reads outside `source` go through the checked copy for this task, so an unreadable address
    // in an expression comes back as an error code and not as a second crash.
    const rvcrash_async_task_t task = rvcrash_async_task_self();
    constexpr size_t kStackSize = 100;
    uint64_t stack[kStackSize];
    size_t depth = 0;
    uint8_t block[512];
    // The block is copied whole before the first operation runs, so 512 bytes is the longest
    // expression accepted. A longer one is refused, never evaluated in part.
    if (length > sizeof(block))
        return RVCRASH_ENOTSUP;
    // The order of these tests matters: the unsigned subtraction would wrap if `address` lay below
    // the view's start. A block only partly inside the view fails `contains` and is read from task
    // memory.
    if (source && address >= source->address && source->contains(address - source->address, length)) {
        source->read(address - source->address, block, length);
    } else if (rvcrash_async_task_memcpy(task, address, 0, block, length) != RVCRASH_ESUCCESS) {
        return RVCRASH_EINVAL;
    }
    // The view keeps the task address of the block over the local bytes, while cursor positions
    // count from the start of the block: they run from 0 to `length`.
    const rvcrash_async_dwarf_view block_view{address, block, length};
    const rvcrash_async_dwarf_view* view = &block_view;
    const uint64_t offset = 0;
    const uint64_t end = length;
    // Checked up front because the loop below writes to the stack without `push`. Exactly 100
    // initial values are accepted, and they leave no room for a push. The last initial value ends
    // up on top.
    if (initial_count > kStackSize)
        return RVCRASH_EINTERNAL;
    for (size_t i = 0; i < initial_count; ++i)
        stack[depth++] = initial[i];

    auto push = [&](uint64_t v) -> int {
        if (depth >= kStackSize)
            return RVCRASH_EINTERNAL;
        stack[depth++] = v;
        return RVCRASH_ESUCCESS;
    };
    auto pop = [&](uint64_t* v) -> int {
        // Tested before the decrement: at depth 0 it would wrap and index far outside the array.
        if (depth == 0)
            return RVCRASH_EINVAL;
        *v = stack[--depth];
        return RVCRASH_ESUCCESS;
    };
    dwarf_cursor in{view, offset, end};
    auto reg_value = [&](uint64_t dwarf_reg, uint64_t* v) -> int {
        uint32_t regnum;
        // The two failures stay distinct: a number with no mapping is unsupported, while a mapped
        // register that this thread state holds no value for is not found.
        if (!rvcrash_async_thread_state_map_dwarf_reg(dwarf_reg, &regnum))
            return RVCRASH_ENOTSUP;
        if (!rvcrash_async_thread_state_has_reg(state, regnum))
            return RVCRASH_ENOTFOUND;
        *v = rvcrash_async_thread_state_get_reg(state, regnum);
        return RVCRASH_ESUCCESS;
    };
    auto deref = [&](uint64_t address, size_t size, uint64_t* v) -> int {
        // Must start at zero, since the copy fills only `size` bytes. With size 2, the bytes 34 12
        // give 0x1234 and the six upper bytes stay clear.
        uint64_t word = 0;
        if (rvcrash_async_task_memcpy(task, address, 0, &word, size) != RVCRASH_ESUCCESS)
            return RVCRASH_EINVAL;
        *v = word; // little-endian: the low bytes hold the value, zero-extended
        return RVCRASH_ESUCCESS;
    };
    // DW_OP_const1u to const8s: a fixed-size operand, sign-extended when its type is signed.
    auto constant = [&](auto sample) -> int {
        // Only the type of `sample` counts: it sets how many bytes are read and whether they are
        // signed.
        decltype(sample) v;
        const int e = in.fixed(&v, sizeof(v));
        // Widening through int64_t extends by the type's own sign: byte 0xff becomes 255 as
        // uint8_t, but all ones (-1) as int8_t. A uint64_t keeps its bits.
        return e != RVCRASH_ESUCCESS ? e : push(static_cast<uint64_t>(static_cast<int64_t>(v)));
    };
    auto branch = [&](int16_t delta) -> int {
        // The cursor has already passed the two operand bytes, so `delta` counts from the next
        // operation. For a skip at position 10 the cursor stands at 13, and a delta of -13 goes
        // back to the start.
        const int64_t target = static_cast<int64_t>(in.pos - offset) + delta;
        // A target equal to `length` is valid: it ends the loop as if the block had run out.
        if (target < 0 || static_cast<uint64_t>(target) > length)
            return RVCRASH_EINVAL;
        in.pos = offset + static_cast<uint64_t>(target);
        return RVCRASH_ESUCCESS;
    };

    // Branches may run backwards: a bounded number of steps keeps a looping block from hanging
    // the crashed process.
    constexpr int kMaxSteps = 10000;
    for (int steps = 0; in.pos < end; ++steps) {
        // Counts operations executed, not bytes: 10000 may run, and needing one more fails the
        // evaluation.
        if (steps >= kMaxSteps)
            return RVCRASH_EINVAL;
        uint8_t op;
        if (in.fixed(&op, 1))
            return RVCRASH_EINVAL;
        // A case either returns its error at once or leaves it in `err`, which is tested after the
        // switch. A failed push is therefore never lost.
        int err = RVCRASH_ESUCCESS;
        uint64_t a = 0, b = 0, c = 0;
        if (op >= 0x30 && op <= 0x4f) { // lit0 to lit31
            err = push(op - 0x30u);
        } else if (op >= 0x70 && op <= 0x8f) { // breg0 to breg31
            int64_t delta;
            // The offset is read before the register, and `||` stops at the first failure, so
            // `err` holds that one. Opcode 0x77 reads register 7.
            if ((err = in.sleb(&delta)) || (err = reg_value(op - 0x70u, &a)))
                return err;
            if (!rvcrash_async_address_apply_offset(a, delta, &a))
                return RVCRASH_FRAME_EBADFRAME;
            err = push(a);
        } else {
            switch (op) {
            case 0x06: // deref
            case 0x18: // xderef: the address space is ignored
                if ((err = pop(&a)))
                    return err;
                // The address is on top with the address space beneath it. The second pop discards
                // the latter, so two values are replaced by one.
                if (op == 0x18 && (err = pop(&b)))
                    return err;
                if ((err = deref(a, state->greg_size, &a)))
                    return err;
                err = push(a);
                break;
            case 0x08:
                err = constant(uint8_t{});
                break;
            case 0x09:
                err = constant(int8_t{});
                break;
            case 0x0a:
                err = constant(uint16_t{});
                break;
            case 0x0b:
                err = constant(int16_t{});
                break;
            case 0x0c:
                err = constant(uint32_t{});
                break;
            case 0x0d:
                err = constant(int32_t{});
                break;
            case 0x0e:
            // Both 8-byte forms share one type, as the operand fills a whole stack slot and no
            // sign extension is left to do.
            case 0x0f:
                err = constant(uint64_t{});
                break;
            case 0x10: // constu
                if (!(err = in.uleb(&a)))
                    err = push(a);
                break;
            case 0x11: { // consts
                int64_t v;
                if (!(err = in.sleb(&v)))
                    err = push(static_cast<uint64_t>(v));
                break;
            }
            case 0x12: // dup
                if (depth == 0)
                    return RVCRASH_EINVAL;
                err = push(stack[depth - 1]);
                break;
            case 0x13: // drop
                err = pop(&a);
                break;
            case 0x14: // over
                if (depth < 2)
                    return RVCRASH_EINVAL;
                err = push(stack[depth - 2]);
                break;
            case 0x15: { // pick
                uint8_t index;
                if ((err = in.fixed(&index, 1)))
                    return err;
                // Index 0 is the top. At depth 3, index 2 picks the bottom value and index 3 is
                // refused.
                if (index >= depth)
                    return RVCRASH_EINVAL;
                err = push(stack[depth - 1 - index]);
                break;
            }
            case 0x16: // swap
                if (depth < 2)
                    return RVCRASH_EINVAL;
                a = stack[depth - 1];
                stack[depth - 1] = stack[depth - 2];
                stack[depth - 2] = a;
                break;
            case 0x17: // rot: the top moves below the next two
                if (depth < 3)
                    return RVCRASH_EINVAL;
                // From bottom to top, 1 2 3 becomes 3 1 2.
                a = stack[depth - 1];
                stack[depth - 1] = stack[depth - 2];
                stack[depth - 2] = stack[depth - 3];
                stack[depth - 3] = a;
                break;
            case 0x19: // abs
                if ((err = pop(&a)))
                    return err;
                // Negating as unsigned avoids signed overflow: the most negative value yields
                // itself.
                err = push(static_cast<int64_t>(a) < 0 ? 0 - a : a);
                break;
            case 0x1f: // neg
                if ((err = pop(&a)))
                    return err;
                err = push(0 - a);
                break;
            case 0x20: // not
                if ((err = pop(&a)))
                    return err;
                err = push(~a);
                break;
            case 0x23: // plus_uconst
                if ((err = in.uleb(&b)) || (err = pop(&a)))
                    return err;
                if (add_overflows(a, b, &a))
                    return RVCRASH_FRAME_EBADFRAME;
                err = push(a);
                break;
            case 0x1a: // and
            case 0x1b: // div
            case 0x1c: // minus
            case 0x1d: // mod
            case 0x1e: // mul
            case 0x21: // or
            case 0x22: // plus
            case 0x24: // shl
            case 0x25: // shr
            case 0x26: // shra
            case 0x27: // xor
            case 0x29: // eq
            case 0x2a: // ge
            case 0x2b: // gt
            case 0x2c: // le
            case 0x2d: // lt
            case 0x2e: // ne
                // The right operand is on top and comes off first: pushing 10, then 3, then minus
                // gives 7.
                if ((err = pop(&b)) || (err = pop(&a)))
                    return err;
                switch (op) {
                case 0x1a:
                    c = a & b;
                    break;
                case 0x1b:
                    if (b == 0)
                        return RVCRASH_EINVAL;
                    // Signed division; the one overflowing case wraps.
                    c = (static_cast<int64_t>(b) == -1)
                            ? 0 - a
                            : static_cast<uint64_t>(static_cast<int64_t>(a) / static_cast<int64_t>(b));
                    break;
                case 0x1c:
                    c = a - b;
                    break;
                case 0x1d:
                    if (b == 0)
                        return RVCRASH_EINVAL;
                    // The remainder is unsigned, unlike the division above: all ones mod 10 is 5,
                    // not -1.
                    c = a % b;
                    break;
                case 0x1e:
                    c = a * b;
                    break;
                case 0x21:
                    c = a | b;
                    break;
                case 0x22:
                    // Wrapping lets a negative constant be added: 16 plus the two's complement of
                    // 8 gives 8.
                    c = a + b;
                    break;
                case 0x24:
                    // C++ leaves a shift by 64 or more undefined, so such counts get their result
                    // explicitly.
                    c = b >= 64 ? 0 : a << b;
                    break;
                case 0x25:
                    c = b >= 64 ? 0 : a >> b;
                    break;
                case 0x26:
                    // Larger counts are clamped to 63, which leaves just copies of the sign bit: 0
                    // or all ones.
                    c = static_cast<uint64_t>(static_cast<int64_t>(a) >> (b >= 64 ? 63 : b));
                    break;
                case 0x27:
                    c = a ^ b;
                    break;
                case 0x29:
                    c = a == b;
                    break;
                case 0x2a:
                    // The ordering comparisons are signed, so all ones counts as -1 and is less
                    // than 1. Each comparison pushes 1 or 0.
                    c = static_cast<int64_t>(a) >= static_cast<int64_t>(b);
                    break;
                case 0x2b:
                    c = static_cast<int64_t>(a) > static_cast<int64_t>(b);
                    break;
                case 0x2c:
                    c = static_cast<int64_t>(a) <= static_cast<int64_t>(b);
                    break;
                case 0x2d:
                    c = static_cast<int64_t>(a) < static_cast<int64_t>(b);
                    break;
                case 0x2e:
                    c = a != b;
                    break;
                }
                err = push(c);
                break;
            case 0x28: { // bra
                int16_t delta;
                // The operand is read and the condition popped whether or not the branch is taken,
                // so both paths continue at the same depth.
                if ((err = in.fixed(&delta, 2)) || (err = pop(&a)))
                    return err;
                if (a != 0)
                    err = branch(delta);
                break;
            }
            case 0x2f: { // skip
                int16_t delta;
                if ((err = in.fixed(&delta, 2)))
                    return err;
                err = branch(delta);
                break;
            }
            case 0x92: { // bregx
                int64_t delta;
                // The register number is a ULEB128 operand here, so numbers above 31 can be named
                // too.
                if ((err = in.uleb(&b)) || (err = in.sleb(&delta)) || (err = reg_value(b, &a)))
                    return err;
                if (!rvcrash_async_address_apply_offset(a, delta, &a))
                    return RVCRASH_FRAME_EBADFRAME;
                err = push(a);
                break;
            }
            case 0x94:   // deref_size
            case 0x95: { // xderef_size
                uint8_t size;
                if ((err = in.fixed(&size, 1)))
                    return err;
                // Must precede `deref`, which copies `size` bytes into an 8-byte word: a larger
                // size would write past it.
                if (size != 1 && size != 2 && size != 4 && size != 8)
                    return RVCRASH_EINVAL;
                if ((err = pop(&a)))
                    return err;
                if (op == 0x95 && (err = pop(&b)))
                    return err;
                if ((err = deref(a, size, &a)))
                    return err;
                err = push(a);
                break;
            }
            case 0x96: // nop
                break;
            default:
                // The operand length of an unknown operation is unknown too, so it cannot be
                // skipped and evaluation stops.
                return RVCRASH_ENOTSUP;
            }
        }
        if (err != RVCRASH_ESUCCESS)
            return err;
    }
    // Only the top value is the result, and whatever lies beneath it is ignored. An empty block
    // returns the last initial value, or fails when there was none. `*result` is written on
    // success only.
    if (depth == 0)
        return RVCRASH_EINVAL;
    *result = stack[depth - 1];
    return RVCRASH_ESUCCESS;
}

} // namespace crash
