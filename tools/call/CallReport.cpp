// What a side tells at the end: its figures as key=value lines (NAME.stats)
// and the summary for a reader.
#include <cstdio>
#include <sstream>

#include "CallFiles.h"
#include "CallSide.h"

namespace {

// Percentage of the process's CPU time that went into checking pictures, e.g. 50 ms of 2000 ms
// gives 2.5. A process time of 0, as when nothing was measured, gives 0 instead of a division by
// zero.
double CheckShare(const CallResult& r) { return r.processCpuMs > 0 ? 100.0 * r.checkCpuMs / r.processCpuMs : 0.0; }

// The type behind uint64_t differs between platforms, while %llu demands unsigned long long;
// passing a counter to fprintf without this cast would mismatch the format on some of them.
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// Puts two sources side by side: the encoded figures come from the recording callbacks, the sent
// ones from the tap on the wire. They start counting at different moments, so they need not agree.
void PrintSent(const CallOptions& o, const CallResult& r, FILE* out) {
    const CallTapCounts& wire = r.wire;
    std::fprintf(out,
                 "[%s]   sent: %d frames captured, %llu encoded (recording stream, from its first I-frame; %llu bytes),"
                 " %llu sent in %llu RTP packets (%llu bytes, %llu resent, %llu keep-alives), %llu RTCP\n",
                 o.name.c_str(), r.captured, U(r.counts.encodedFrames), U(r.counts.encodedBytes), U(wire.sentFrames),
                 U(wire.sentPackets), U(wire.sentBytes), U(wire.sentResent), U(wire.sentKeepAlives), U(wire.rtcpSent));
}

// Follows the far end's media from the wire to the window: packets at the tap, frames received,
// pictures drawn, then the quality of those that were checked. The engine's own drawn count is
// printed beside the watched one for comparison; it is -1 when it was not obtained.
void PrintReceived(const CallOptions& o, const CallResult& r, FILE* out) {
    const CallTapCounts& wire = r.wire;
    const CallDrawFigures& d = r.drawn;
    const char* n = o.name.c_str();
    std::fprintf(out,
                 "[%s]   received: %llu RTP packets (%llu bytes), %llu lost of %llu expected, %llu duplicates,"
                 " %llu RTCP\n",
                 n, U(wire.recvPackets), U(wire.recvBytes), U(wire.recvLost), U(wire.recvExpected),
                 U(wire.recvDuplicates), U(wire.rtcpReceived));
    // Packets held back by the tap were already counted as received, so they are not part of the
    // lost figure above and need a line of their own.
    if (o.dropEvery > 0) {
        std::fprintf(out, "[%s]   withheld from the engine on purpose: %llu media packets (every %d-th)\n", n,
                     U(wire.recvDropped), o.dropEvery);
    }
    std::fprintf(out, "[%s]   far end: %llu frames received, %llu drawn (%.1f fps; the engine counted %ld) at %dx%d\n",
                 n, U(wire.recvFrames), U(d.drawn), r.drawFps, r.engineFramesDrawn, d.width, d.height);
    std::fprintf(out,
                 "[%s]   quality: %llu of %llu pictures checked read back, PSNR %.1f dB mean, %.1f dB min%s"
                 " (checking took %.1f %% of this process's CPU)\n",
                 n, U(d.readable), U(d.checked), d.psnr.Mean(), d.psnr.min,
                 d.wrongCamera ? " (some showed the wrong camera!)" : "", CheckShare(r));
    // Without samples the mean would print as 0 ms and read like a measurement, so the line is
    // left out.
    if (r.delay.count) {
        std::fprintf(out,
                     "[%s]   end-to-end delay (camera to far window, within one frame interval): %.0f ms mean,"
                     " %.0f ms max\n",
                     n, r.delay.Mean(), r.delay.max);
    }
}

// Each line depends on its own string being filled, so a side can report one snapshot as written
// and still give the reason for a refusal.
void PrintSnapshots(const CallOptions& o, const CallResult& r, FILE* out) {
    const char* n = o.name.c_str();
    if (!r.farSnapshot.empty()) std::fprintf(out, "[%s]   far-end snapshot: %s\n", n, r.farSnapshot.c_str());
    if (!r.previewSnapshot.empty()) std::fprintf(out, "[%s]   preview snapshot: %s\n", n, r.previewSnapshot.c_str());
    if (!r.snapshotFailure.empty()) std::fprintf(out, "[%s]   snapshots refused: %s\n", n, r.snapshotFailure.c_str());
}

}  // namespace

// Builds the whole file in memory, one key=value per line, and hands it over in a single write.
// Unlike the summary it keeps the keys whatever the direction of the call, so a reader finds the
// same figures for a side that only sends; those that do not apply hold their starting values.
void CallWriteStats(const CallOptions& o, const CallResult& r) {
    const CallTapCounts& wire = r.wire;
    const CallDrawFigures& d = r.drawn;
    std::ostringstream stats;
    stats << "name=" << o.name << "\nsrtp=" << (o.srtp ? 1 : 0) << "\nfront=" << o.front << "\ncodec=" << o.codec
          << "\ndirection=" << o.direction << "\nsize=" << o.width << "x" << o.height
          << "\nsetup=" << (r.started ? "ok" : r.failure) << "\nfar_snapshot=" << r.farSnapshot
          << "\npreview_snapshot=" << r.previewSnapshot << "\n";
    // Counts and measurements are all turned into double so that one table and one loop can print
    // them. Frames drawn after the last re-key are a difference, 900 drawn with 840 at the re-key
    // giving 60, and are set to 0 when no re-key took place, since there is then no mark to
    // subtract.
    const std::pair<const char*, double> figures[] = {
        {"seconds", r.seconds},
        {"frames_captured", r.captured},
        {"frames_encoded", static_cast<double>(r.counts.encodedFrames)},
        {"bytes_encoded", static_cast<double>(r.counts.encodedBytes)},
        {"parameter_set_deliveries", static_cast<double>(r.counts.parameterSets)},
        {"frames_sent", static_cast<double>(wire.sentFrames)},
        {"rtp_packets_sent", static_cast<double>(wire.sentPackets)},
        {"rtp_bytes_sent", static_cast<double>(wire.sentBytes)},
        {"keepalives_sent", static_cast<double>(wire.sentKeepAlives)},
        {"rtp_packets_resent", static_cast<double>(wire.sentResent)},
        {"rtcp_sent", static_cast<double>(wire.rtcpSent)},
        {"rtp_packets_received", static_cast<double>(wire.recvPackets)},
        {"rtp_bytes_received", static_cast<double>(wire.recvBytes)},
        {"rtp_packets_expected", static_cast<double>(wire.recvExpected)},
        {"rtp_packets_lost", static_cast<double>(wire.recvLost)},
        {"rtp_duplicates", static_cast<double>(wire.recvDuplicates)},
        {"rtp_withheld", static_cast<double>(wire.recvDropped)},
        {"rtcp_received", static_cast<double>(wire.rtcpReceived)},
        {"round_trip_ms", wire.roundTripMs},
        {"frames_received", static_cast<double>(wire.recvFrames)},
        {"frames_drawn_by_engine", static_cast<double>(r.engineFramesDrawn)},
        {"frames_recorded_received", static_cast<double>(r.counts.receivedFrames)},
        {"frames_drawn", static_cast<double>(d.drawn)},
        {"frames_checked", static_cast<double>(d.checked)},
        {"frames_readable", static_cast<double>(d.readable)},
        {"frames_unreadable", static_cast<double>(d.unreadable)},
        {"frames_wrong_camera", static_cast<double>(d.wrongCamera)},
        {"preview_drawn", static_cast<double>(r.previewDrawn)},
        {"draw_fps", r.drawFps},
        {"drawn_width", d.width},
        {"drawn_height", d.height},
        {"drawn_turn", d.rotation},
        {"content_width", d.contentWidth},
        {"content_height", d.contentHeight},
        {"psnr_mean", d.psnr.Mean()},
        {"psnr_min", d.psnr.min},
        {"delay_ms_mean", r.delay.Mean()},
        {"delay_ms_max", r.delay.max},
        {"delay_samples", static_cast<double>(r.delay.count)},
        {"rekeys", r.rekeys},
        {"rekeys_missed", r.rekeysMissed},
        {"rekeys_failed", r.rekeysFailed},
        {"frames_drawn_after_last_rekey", static_cast<double>(r.rekeys ? d.drawn - r.drawnAtLastRekey : 0)},
        {"check_cpu_ms", r.checkCpuMs},
        {"process_cpu_ms", r.processCpuMs},
        {"check_cpu_percent", CheckShare(r)},
    };
    for (const auto& f : figures) stats << f.first << "=" << f.second << "\n";
    // Events that did not occur have no line, because CallReadCounts leaves out ids with a zero
    // count. An id 7 heard three times becomes event_7=3.
    for (const auto& e : r.counts.events) stats << "event_" << e.first << "=" << e.second << "\n";
    CallWriteFile(CallPathOf(o, o.name, ".stats"), stats.str());
}

void CallPrintSummary(const CallOptions& o, const CallResult& r, FILE* out) {
    const char* n = o.name.c_str();
    // The set-up failure is appended to this first line, and the lines below are still printed
    // after a failed set-up, with whatever was counted until then.
    std::fprintf(out, "[%s] %s %dx%d at %d fps, %s%s through the %s, %.1f s%s%s\n", n, o.codec.c_str(), o.width,
                 o.height, o.fps, o.direction.c_str(), o.srtp ? " over SRTP" : "",
                 o.front == "adapter" ? "session functions" : "engine object", r.seconds,
                 r.started ? "" : ", set-up failed: ", r.started ? "" : r.failure.c_str());
    if (CallWantsSending(o)) PrintSent(o, r, out);
    if (CallWantsReceiving(o)) PrintReceived(o, r, out);
    // The preview belongs to the sending side, so it has the same condition as the sent figures,
    // but it is printed after the received ones.
    if (CallWantsSending(o)) std::fprintf(out, "[%s]   preview: %llu pictures drawn\n", n, U(r.previewDrawn));
    if (o.rekeyEvery > 0) {
        std::fprintf(out, "[%s]   SRTP: %d re-keys (every %d s), %d missed, %d refused\n", n, r.rekeys, o.rekeyEvery,
                     r.rekeysMissed, r.rekeysFailed);
    }
    PrintSnapshots(o, r, out);
    for (const std::string& line : r.counts.statisticsLines) {
        // Lines through the session functions carry the log road's "MM-DD hh:mm:ss.mmm " prefix.
        const bool stamped = line.size() > 19 && line[2] == '-' && line[5] == ' ' && line[18] == ' ';
        // The prefix is 19 characters long: 5 for the date, a space, 12 for the time and another
        // space, which puts the tested separators at 2, 5 and 18. The length is tested first, so a
        // short line is printed whole and is not indexed past its end.
        std::fprintf(out, "[%s]   engine: %s\n", n, line.c_str() + (stamped ? 19 : 0));
    }
}
