#!/usr/bin/env python3
"""The arithmetic floor of one sample-epoch of the dense trainer.

Usage: bench/floor.py LANES SIZE... (say: bench/floor.py 8 4 8 6 1)

Counts the operations of one sample in the plain trainer's order, for a
network with the given layer sizes (inputs first, one output), with one
batch's Adam step spread over the BATCH samples of a full batch:
  - forward: per neuron, its products with the layer below and as many
    additions (the bias first, then each product); a hidden neuron's ReLU
    is a maximum, counted with the additions (a vector maximum takes an
    adder);
  - the output error (one subtraction) and the half squared error (two
    multiplications, one addition into the batch's sum);
  - the hidden error terms: per neuron, one product and one addition per
    neuron of the layer above, then the multiplication by the ReLU slope;
  - the gradient sums: one addition per bias, one product and one addition
    per weight;
  - Adam in its steady state, where the bias corrections are exactly 1 and
    their divisions drop out, and the division by the batch's 32 samples is
    a multiplication by 1/32: per parameter the two moments (five
    multiplications, two additions), epsilon plus the root, the step's
    multiplications by the rate and by 1/32, the subtraction from the
    parameter, and for a weight the L2 term (one multiplication, one
    addition); the root and the division of the step are counted apart.

Prints the multiplications, the additions, the roots and divisions, their
total, and the cycles the total takes at LANES doubles per vector with one
vector addition and one vector multiplication per cycle (no fused
multiply-add).
"""
import sys

BATCH = 32


def sample_operations(sizes):
    """(multiplications, additions, roots and divisions) of one sample."""
    layers = len(sizes) - 1
    mul = add = 0.0
    for l in range(layers):
        links = sizes[l] * sizes[l + 1]
        mul += links
        add += links
        if l + 1 < layers:
            add += sizes[l + 1]  # ReLU
    add += 1  # output minus target
    mul += 2  # diff * (0.5 * diff)
    add += 1  # into the batch's loss
    for l in range(layers - 1, 0, -1):  # hidden error terms, back to front
        mul += sizes[l] * (sizes[l + 1] + 1)
        add += sizes[l] * sizes[l + 1]
    for l in range(layers):  # gradient sums
        links = sizes[l] * sizes[l + 1]
        mul += links
        add += links + sizes[l + 1]
    weights = sum(sizes[l] * sizes[l + 1] for l in range(layers))
    biases = sum(sizes[1:])
    mul += (weights * 8 + biases * 7) / BATCH
    add += (weights * 5 + biases * 4) / BATCH
    other = (weights + biases) * 2 / BATCH
    return mul, add, other


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__.split("\n\n")[1])
    lanes = int(sys.argv[1])
    sizes = [int(a) for a in sys.argv[2:]]
    mul, add, other = sample_operations(sizes)
    total = mul + add + other
    print(f"{mul:.1f} {add:.1f} {other:.1f} {total:.1f} {total / lanes / 2:.1f}")


if __name__ == "__main__":
    main()
