// The Jacobi rotations of linalg.hpp with 512-bit instructions, eight rows or
// columns per register, for orders that are a multiple of eight. Every element
// is computed by the same operations in the same order as the baseline steps
// (the pivot is the same first largest element, each rotated element the same
// products and sum), so the two give the same bits; only the schedule differs.
//
// A rotation is one chain of dependent steps (pivot, angle, rotated rows, row
// maxima, next pivot), so what matters is how long each step waits:
//   - columns p and q are gathered, eight rows at a time, while the angle's
//     divisions and square roots run; the rotated columns are scattered back
//     and the same values stored as rows p and q;
//   - the new rows p and q stay in registers, where their maxima are found
//     and the other rows' maxima refreshed, every lane's choice made by masks
//     instead of branches;
//   - a largest element and the first index holding it are a max reduction
//     and a compare mask, never a loop over lanes.
// Included at the end of linalg.hpp; the functions are compiled for AVX-512F
// and called only where the CPU runs it.
#pragma once

#include "tessaline/src/linalg.hpp"

#if TESSALINE_AVX_DISPATCH
#include <immintrin.h>

// GCC 12 reports the placeholder operands of its own 512-bit intrinsics
// (_mm512_undefined_pd and the like) as uninitialised wherever they inline.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tessaline::linalg::detail {

// Lane i of every register holds element 8b + i of a row (or row 8b + i of a
// column) in block b.
template <std::size_t N>
inline constexpr std::size_t kJacobiBlocks = N / 8;

// Lane k % 8 of block b when k lies in block b, else no lane. Registers are
// only ever addressed by constant block numbers, so the arrays of them stay
// in registers (or are spilled whole): a lane written in memory and the
// register read back whole would wait for the store to reach the cache.
[[gnu::target("avx512f")]] inline __mmask8 lane_of(std::size_t b, std::size_t k) {
    return static_cast<__mmask8>((std::uint64_t{1} << k) >> (8 * b));
}

// max over all lanes of m, in every lane (m holds no NaN).
[[gnu::target("avx512f")]] inline __m512d all_lanes_max(__m512d m) {
    m = _mm512_max_pd(m, _mm512_shuffle_f64x2(m, m, 0x4e));  // halves swapped
    m = _mm512_max_pd(m, _mm512_shuffle_f64x2(m, m, 0xb1));  // quarters swapped in each half
    return _mm512_max_pd(m, _mm512_permute_pd(m, 0x55));     // neighbours swapped
}

// The largest of the B blocks' lanes (each >= 0, or -1 for "none"; NaN lanes
// are passed over), in every lane of the result, and the first index holding
// it (`none` when the largest is -1). Exactly first_max's choice: the
// maximum, then the lowest index equal to it.
template <std::size_t B>
[[gnu::target("avx512f")]] inline __m512d first_max_lanes(const __m512d* v, std::size_t none, std::size_t& arg) {
    __m512d m = _mm512_set1_pd(-1.0);
    for (std::size_t b = 0; b < B; ++b) m = _mm512_max_pd(v[b], m);  // m when v[b] is NaN
    m = all_lanes_max(m);
    std::uint64_t hits = 0;
    for (std::size_t b = 0; b < B; ++b) {
        hits |= static_cast<std::uint64_t>(_mm512_cmp_pd_mask(v[b], m, _CMP_EQ_OQ)) << (8 * b);
    }
    arg = _mm512_cvtsd_f64(m) > -1.0 ? static_cast<std::size_t>(__builtin_ctzll(hits)) : none;
    return m;
}

// Lanes of block b whose column lies after `after`: the strict upper part of
// row `after`, without branches (where a row starts among the blocks has no
// pattern).
[[gnu::target("avx512f")]] inline __mmask8 columns_after(std::size_t b, std::size_t after) {
    const std::uint64_t upper = (~std::uint64_t{0} << after) << 1;  // columns after+1 … 63
    return static_cast<__mmask8>(upper >> (8 * b));
}

// The strict upper part of a row held in B registers: magnitudes of the
// columns after `row`, -1 elsewhere.
template <std::size_t B>
[[gnu::target("avx512f")]] inline void upper_magnitudes(const __m512d* r, std::size_t row, __m512d* out) {
    const __m512d none = _mm512_set1_pd(-1.0);
    for (std::size_t b = 0; b < B; ++b) out[b] = _mm512_mask_abs_pd(none, columns_after(b, row), r[b]);
}

// scan_row from memory: row i's largest upper magnitude (in every lane) and
// its first column (-1 and N when there is none).
template <std::size_t N>
[[gnu::target("avx512f")]] inline __m512d scan_row_avx512(const double* a, std::size_t i, std::size_t& arg) {
    constexpr std::size_t B = kJacobiBlocks<N>;
    __m512d r[B];
    for (std::size_t b = 0; b < B; ++b) r[b] = _mm512_loadu_pd(a + i * N + 8 * b);
    __m512d mag[B];
    upper_magnitudes<B>(r, i, mag);
    return first_max_lanes<B>(mag, N, arg);
}

// Row k's maximum and its column set to (max, arg).
template <std::size_t B>
[[gnu::target("avx512f")]] inline void set_row(__m512d* row_max, __m512i* row_arg, std::size_t k, __m512d max,
                                                std::size_t arg) {
    const __m512i at = _mm512_set1_epi64(static_cast<long long>(arg));
    for (std::size_t b = 0; b < B; ++b) {
        row_max[b] = _mm512_mask_mov_pd(row_max[b], lane_of(b, k), max);
        row_arg[b] = _mm512_mask_mov_epi64(row_arg[b], lane_of(b, k), at);
    }
}

// refresh_above and refresh_between for the eight rows k = 8b … 8b + 7 at once,
// from |a(p, k)| and |a(q, k)| after the rotation: rows k < p changed in
// columns p and q, rows p < k < q in column q; the others are left alone.
// Returns the rows that must be scanned again (bit i: row 8b + i).
[[gnu::target("avx512f")]] inline __mmask8 refresh_block(__m512d vp, __m512d vq, std::size_t b, std::size_t p,
                                                          std::size_t q, __m512d& mx, __m512i& ag) {
    const __m512i rows = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(8 * b)),
                                          _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
    const __m512i ip = _mm512_set1_epi64(static_cast<long long>(p));
    const __m512i iq = _mm512_set1_epi64(static_cast<long long>(q));
    const __mmask8 above = _mm512_cmplt_epi64_mask(rows, ip);
    const __mmask8 between = _mm512_cmpgt_epi64_mask(rows, ip) & _mm512_cmplt_epi64_mask(rows, iq);
    const __mmask8 lanes = above | between;

    const __mmask8 at_p = _mm512_cmpeq_epi64_mask(ag, ip);
    const __mmask8 at_q = _mm512_cmpeq_epi64_mask(ag, iq);

    // Rows above p whose maximum sat in column p or q: the new maximum is in
    // one of those columns if a new value reaches the old one, else rescan.
    const __mmask8 hit_above = above & (at_p | at_q);
    const __mmask8 p_wins = hit_above & _mm512_cmp_pd_mask(vp, vq, _CMP_GE_OQ) & _mm512_cmp_pd_mask(vp, mx, _CMP_GE_OQ);
    const __mmask8 q_wins = hit_above & ~p_wins & _mm512_cmp_pd_mask(vq, vp, _CMP_GT_OQ) &
                            (_mm512_cmp_pd_mask(vq, mx, _CMP_GT_OQ) | (_mm512_cmp_pd_mask(vq, mx, _CMP_EQ_OQ) & at_q));
    // Rows between p and q whose maximum sat in column q: kept there if the
    // new value reaches it, else rescan.
    const __mmask8 hit_between = between & at_q;
    const __mmask8 q_stays = hit_between & _mm512_cmp_pd_mask(vq, mx, _CMP_GE_OQ);
    const __mmask8 rescan = (hit_above & ~p_wins & ~q_wins) | (hit_between & ~q_stays);

    // The other rows are offered the new values (column p first, then q): a
    // value takes the maximum when larger, or equal and in an earlier column.
    const __mmask8 offered_p = above & ~hit_above;
    const __mmask8 take_p = offered_p & (_mm512_cmp_pd_mask(vp, mx, _CMP_GT_OQ) |
                                         (_mm512_cmp_pd_mask(vp, mx, _CMP_EQ_OQ) & _mm512_cmpgt_epi64_mask(ag, ip)));
    __m512d m1 = _mm512_mask_mov_pd(mx, take_p, vp);
    __m512i a1 = _mm512_mask_mov_epi64(ag, take_p, ip);
    const __mmask8 offered_q = offered_p | (between & ~hit_between);
    const __mmask8 take_q = offered_q & (_mm512_cmp_pd_mask(vq, m1, _CMP_GT_OQ) |
                                         (_mm512_cmp_pd_mask(vq, m1, _CMP_EQ_OQ) & _mm512_cmpgt_epi64_mask(a1, iq)));
    m1 = _mm512_mask_mov_pd(m1, take_q | q_wins | q_stays, vq);
    a1 = _mm512_mask_mov_epi64(a1, take_q | q_wins, iq);
    m1 = _mm512_mask_mov_pd(m1, p_wins, vp);
    a1 = _mm512_mask_mov_epi64(a1, p_wins, ip);
    // Lanes outside the rows refreshed keep what they held; rows to rescan
    // are set by the caller.
    mx = _mm512_mask_mov_pd(mx, lanes, m1);
    ag = _mm512_mask_mov_epi64(ag, lanes, a1);
    return rescan;
}

// rotate_vectors, eight columns of V at a time.
template <std::size_t N>
[[gnu::target("avx512f")]] inline void rotate_vectors_avx512(double* vt, std::size_t p, std::size_t q, double c,
                                                              double s) {
    double* vp = vt + p * N;
    double* vq = vt + q * N;
    const __m512d vc = _mm512_set1_pd(c);
    const __m512d vs = _mm512_set1_pd(s);
    for (std::size_t k = 0; k < N; k += 8) {
        const __m512d u = _mm512_loadu_pd(vp + k);
        const __m512d w = _mm512_loadu_pd(vq + k);
        _mm512_storeu_pd(vp + k, _mm512_sub_pd(_mm512_mul_pd(vc, u), _mm512_mul_pd(vs, w)));
        _mm512_storeu_pd(vq + k, _mm512_add_pd(_mm512_mul_pd(vc, w), _mm512_mul_pd(vs, u)));
    }
}

template <std::size_t N>
[[gnu::target("avx512f")]] bool jacobi_rotations_avx512(EigenWorkspace<N>& ws, std::uint64_t budget,
                                                         double threshold) {
    static_assert(kJacobiAvx512<N>);
    constexpr std::size_t B = kJacobiBlocks<N>;
    double* a = ws.a.data.data();
    double* vt = ws.vt.data.data();

    // Row maxima and their columns, eight rows per register, kept out of the
    // workspace: lanes updated one at a time and then read as whole registers
    // would wait on memory every rotation. The last row has no upper part and
    // stays "none" (-1, N).
    __m512d row_max[B];
    __m512i row_arg[B];
    for (std::size_t b = 0; b < B; ++b) {
        row_max[b] = _mm512_set1_pd(-1.0);
        row_arg[b] = _mm512_set1_epi64(static_cast<long long>(N));
    }
    for (std::size_t i = 0; i + 1 < N; ++i) {
        std::size_t arg;
        const __m512d max = scan_row_avx512<N>(a, i, arg);
        set_row<B>(row_max, row_arg, i, max, arg);
    }

    // Row indices of each block's lanes, times N: gather and scatter offsets
    // of a column.
    __m512i column_at[B];
    for (std::size_t b = 0; b < B; ++b) {
        long long at[8];
        for (std::size_t i = 0; i < 8; ++i) at[i] = static_cast<long long>((8 * b + i) * N);
        column_at[b] = _mm512_loadu_si512(at);
    }

    bool converged = false;
    bool pending = false;  // the eigenvector update waits one iteration, as in the baseline
    std::size_t vp_ = 0;
    std::size_t vq_ = 0;
    double vc_ = 0.0;
    double vs_ = 0.0;
    for (std::uint64_t it = 0; it < budget; ++it) {
        double m = std::fabs(a[1]);
        std::size_t p = 0;
        std::size_t q = 1;
        {
            std::size_t row;
            const double largest = _mm512_cvtsd_f64(first_max_lanes<B>(row_max, N, row));
            if (largest > m) {
                m = largest;
                p = row;
                __m512i column = _mm512_setzero_si512();
                for (std::size_t b = 0; b < B; ++b) column = _mm512_mask_compress_epi64(column, lane_of(b, row), row_arg[b]);
                q = static_cast<std::size_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(column)));
            }
        }
        if (m < threshold) {
            converged = true;
            break;
        }

        // Columns p and q do not wait for the angle.
        __m512d x[B];
        __m512d y[B];
        const __m512i off_p = _mm512_set1_epi64(static_cast<long long>(p));
        const __m512i off_q = _mm512_set1_epi64(static_cast<long long>(q));
        for (std::size_t b = 0; b < B; ++b) {
            x[b] = _mm512_i64gather_pd(_mm512_add_epi64(column_at[b], off_p), a, 8);
            y[b] = _mm512_i64gather_pd(_mm512_add_epi64(column_at[b], off_q), a, 8);
        }

        const double app = a[p * N + p];
        const double aqq = a[q * N + q];
        const double apq = a[p * N + q];
        double c;
        double s;
        jacobi_angle(app, aqq, apq, c, s);
        double new_pp;
        double new_qq;
        jacobi_diagonal(app, aqq, apq, c, s, new_pp, new_qq);

        const __m512d vc = _mm512_set1_pd(c);
        const __m512d vs = _mm512_set1_pd(s);
        if (pending) rotate_vectors_avx512<N>(vt, vp_, vq_, vc_, vs_);
        pending = true;
        vp_ = p;
        vq_ = q;
        vc_ = c;
        vs_ = s;

        // The rotated columns, then the 2 x 2 pivot block set as specified.
        // Rows p and q stay in registers for their maxima and the others'.
        double* ap = a + p * N;
        double* aq = a + q * N;
        for (std::size_t b = 0; b < B; ++b) {
            const __m512d nx = _mm512_sub_pd(_mm512_mul_pd(vc, x[b]), _mm512_mul_pd(vs, y[b]));
            const __m512d ny = _mm512_add_pd(_mm512_mul_pd(vc, y[b]), _mm512_mul_pd(vs, x[b]));
            _mm512_i64scatter_pd(a, _mm512_add_epi64(column_at[b], off_p), nx, 8);
            _mm512_i64scatter_pd(a, _mm512_add_epi64(column_at[b], off_q), ny, 8);
            _mm512_storeu_pd(ap + 8 * b, nx);
            _mm512_storeu_pd(aq + 8 * b, ny);
            x[b] = nx;
            y[b] = ny;
        }
        a[p * N + p] = new_pp;
        a[q * N + q] = new_qq;
        a[p * N + q] = 0.0;
        a[q * N + p] = 0.0;
        // Of the pivot block only a(p, q) = 0 is read from the registers
        // below (in row p's upper part); the other three lanes are passed over.
        for (std::size_t b = 0; b < B; ++b) x[b] = _mm512_mask_mov_pd(x[b], lane_of(b, q), _mm512_setzero_pd());

        // Row maxima: rows above q from the new columns, rows p and q whole.
        std::uint64_t rescan = 0;
        for (std::size_t b = 0; b < B && 8 * b < q; ++b) {
            const __m512d vp = _mm512_abs_pd(x[b]);
            const __m512d vq = _mm512_abs_pd(y[b]);
            rescan |= static_cast<std::uint64_t>(refresh_block(vp, vq, b, p, q, row_max[b], row_arg[b])) << (8 * b);
        }
        __m512d mag[B];
        std::size_t arg;
        upper_magnitudes<B>(x, p, mag);
        const __m512d max_p = first_max_lanes<B>(mag, N, arg);
        set_row<B>(row_max, row_arg, p, max_p, arg);
        upper_magnitudes<B>(y, q, mag);
        const __m512d max_q = first_max_lanes<B>(mag, N, arg);
        set_row<B>(row_max, row_arg, q, max_q, arg);
        while (rescan != 0) {
            const std::size_t k = static_cast<std::size_t>(__builtin_ctzll(rescan));
            rescan &= rescan - 1;
            const __m512d max = scan_row_avx512<N>(a, k, arg);
            set_row<B>(row_max, row_arg, k, max, arg);
        }
    }
    if (pending) rotate_vectors_avx512<N>(vt, vp_, vq_, vc_, vs_);
    return converged;
}

}  // namespace tessaline::linalg::detail

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif
