// How the serial link spends the pauses of a patient read (PortReadPatient).
#pragma once

//   Responsive: each 100 ms pause watches the port and ends as soon as all bytes
//               still missing have arrived (the bridge answered; waiting on is waste).
//   Strict:     every pause is slept in full, as the bridge's own pacing has it.
// Attempts, deadline, count returned and bytes left queued are the same in both.
enum class LinkTiming { Responsive, Strict };
