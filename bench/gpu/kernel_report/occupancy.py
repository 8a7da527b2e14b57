"""Theoretical occupancy from CUDA's published occupancy rules (gpus.Arch).

occupancy() answers what one SM holds of a kernel at a block size: blocks
and warps, the fraction of the SM's warp slots, the resource that limits it
and the shared memory carve-out that the driver has to choose for it. A
launch the architecture refuses (a block above 1024 threads, more than 255
registers, more shared memory than a block may have, dynamic shared memory
above 48 KiB without the opt-in attribute) raises OccupancyError naming the
reason; it is never reported as zero occupancy silently.
"""


class OccupancyError(ValueError):
    pass


def _ceil_to(v, unit):
    return -(-v // unit) * unit


def occupancy(arch, threads, registers, static_shared=0, dynamic_shared=0, opt_in=True):
    if threads < 1 or threads > arch.max_threads_per_block:
        raise OccupancyError(f"{threads} threads per block (1..{arch.max_threads_per_block} on {arch.name})")
    if registers < 0 or registers > arch.max_registers_per_thread:
        raise OccupancyError(f"{registers} registers per thread (at most {arch.max_registers_per_thread})")
    if static_shared < 0 or dynamic_shared < 0:
        raise OccupancyError("negative shared memory")
    if not opt_in and dynamic_shared > arch.smem_default_limit:
        raise OccupancyError(f"{dynamic_shared} bytes of dynamic shared memory need the opt-in attribute "
                             f"(above {arch.smem_default_limit} bytes)")
    asked = static_shared + dynamic_shared
    if asked > arch.smem_per_block:
        raise OccupancyError(f"{asked} bytes of shared memory per block (at most {arch.smem_per_block} on "
                             f"{arch.name})")

    warps_per_block = -(-threads // 32)
    limits = {
        "warps": arch.max_warps // warps_per_block,
        "blocks": arch.max_blocks,
    }
    if registers > 0:
        per_warp = _ceil_to(registers * 32, arch.register_unit)
        warps = (arch.registers // per_warp) // arch.warp_granularity * arch.warp_granularity
        limits["registers"] = warps // warps_per_block
    else:
        limits["registers"] = arch.max_blocks
    smem_block = _ceil_to(asked + arch.smem_reserved_per_block, arch.smem_unit)
    limits["shared memory"] = arch.smem_per_sm // smem_block

    blocks = min(limits.values())
    if blocks == 0:
        which = [k for k, v in limits.items() if v == 0]
        raise OccupancyError(f"not one block fits on an SM of {arch.name} (limited by {', '.join(which)})")
    limiter = [k for k, v in limits.items() if v == blocks]
    need = blocks * smem_block
    carveout = next(c for c in arch.carveouts if c >= need)
    return {
        "blocks": blocks,
        "warps": blocks * warps_per_block,
        "occupancy": blocks * warps_per_block / arch.max_warps,
        "limiter": limiter,
        "limits": limits,
        "shared_per_block": smem_block,
        "carveout": carveout,
    }
