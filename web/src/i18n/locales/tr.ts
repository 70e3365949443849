// Texts of this language fall back to English until they are translated.
export default {};
