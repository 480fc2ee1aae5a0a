// The pairing QR code: the backend's SVG shown as an image, never as markup.

export function qrImage(pairing, size) {
  if (!pairing || typeof pairing.qr_svg !== "string" || pairing.qr_svg === "") return null;
  const img = document.createElement("img");
  img.className = "pair-qr";
  img.alt = "Pairing QR code — scan it with the Corvane phone app";
  img.width = size;
  img.height = size;
  img.decoding = "async";
  img.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(pairing.qr_svg)}`;
  return img;
}
