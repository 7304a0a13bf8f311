#!/usr/bin/env python3
"""Writes a script of random input for `pingpong --script`: taps all over the screen, with now
and then a drag, a swipe across a list, a tilt, or the window losing and regaining focus, so
that a long unattended run walks through every screen. The same seed writes the same script.

    tools/random_taps/random_taps.py --taps 2000 --seconds 600 --seed 7 > /tmp/taps.txt
    build/test/app/pingpong --headless --virtual-clock --crash-reporting --script /tmp/taps.txt
"""
import argparse
import random
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--taps", type=int, default=2000, help="input events to write (default 2000)")
    parser.add_argument("--seconds", type=float, default=600, help="game seconds they spread over (default 600)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--start", type=float, default=3, help="first event after this many seconds (default 3)")
    parser.add_argument("--no-quit", action="store_true", help="leave out the closing quit")
    args = parser.parse_args()
    if args.taps < 1 or args.seconds <= 0 or args.start < 0:
        parser.error("--taps must be at least 1, --seconds above 0, --start not negative")
    rng = random.Random(args.seed)
    step = args.seconds / args.taps
    t = args.start
    out = [f"# {args.taps} random inputs over {args.seconds:g} s, seed {args.seed}"]
    focus_lost = False
    for _ in range(args.taps):
        t += rng.uniform(0.2 * step, 1.8 * step)
        x, y = rng.randint(0, 1023), rng.randint(0, 767)
        roll = rng.random()
        if roll < 0.75:
            out.append(f"{t:.3f} tap {x} {y}")
        elif roll < 0.88:
            x2, y2 = rng.randint(0, 1023), rng.randint(0, 767)
            out.append(f"{t:.3f} drag {x} {y} {x2} {y2} {rng.uniform(0.1, 0.8):.2f}")
        elif roll < 0.93:
            # A serve as the README shows it, so that matches get going.
            out.append(f"{t:.3f} drag 512 420 512 760 0.5")
            out.append(f"+0.7 drag 512 760 512 420 0.6")
            t += 1.3
        elif roll < 0.97:
            out.append(f"{t:.3f} tilt {rng.uniform(-1, 1):.2f}")
        else:
            out.append(f"{t:.3f} {'become' if focus_lost else 'resign'}")
            focus_lost = not focus_lost
    if focus_lost:
        t += 0.5
        out.append(f"{t:.3f} become")
    if not args.no_quit:
        out.append(f"{t + 2:.3f} quit")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
