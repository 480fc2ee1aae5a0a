import { view } from "./ui/view.js";
document.getElementById("title").textContent = view("Fixture page");
