// A VPN as a hard prerequisite of a connection: a failed start always tears
// the VPN down again.
export async function throughVpn(vpn, connect, stop) {
  try {
    await vpn();
    const answer = await connect();
    if (!answer) await stop();
    return answer;
  } catch (e) {
    try {
      await stop();
    } catch {
      // The first error is the one the user sees.
    }
    throw e;
  }
}
